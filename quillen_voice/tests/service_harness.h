// Test harness: the real quillen-voice on a private port (testing/service_process.h)
// and the temporary folder, under the names the service's tests use.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace quillen::voice::testing {

namespace fs = std::filesystem;

using quillen::testing::readFile;
using quillen::testing::TempFolder;
using quillen::testing::writeFile;

using quillen::testing::exchange;
using quillen::testing::HttpReply;
using quillen::testing::loopbackListener;
using quillen::testing::parseReply;
using quillen::testing::ServiceProcess;

}  // namespace quillen::voice::testing
