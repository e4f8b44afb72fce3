// The native-messaging loop of `hollin-extension`: reads framed messages from one
// file descriptor, writes framed echo replies to another, one log line per message.
//
// Single-threaded; owns none of the descriptors.
#pragma once

namespace quillen::extension {

// Serves messages until the input ends. Returns the exit status: 0 when the input
// ends between messages; 1 when it ends inside one, when a message declares more
// than kMaxMessageBytes, when a reply would be larger than that, or when a read or
// write fails. Every failure is reported by one line on `logFd`. Never throws.
int runNativeHost(int inputFd, int outputFd, int logFd);

}  // namespace quillen::extension
