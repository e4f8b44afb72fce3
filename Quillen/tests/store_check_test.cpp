// The store check over real HTTP against a local fake store: where the answer lands
// after redirects decides whether the extension counts as listed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Quillen/core/browsers.h"
#include "Quillen/tests/page_fakes.h"
#include "testing/loopback_listener.h"

namespace quillen::app {
namespace {

using namespace std::chrono_literals;

const std::string id(chromeExtensionIdentifier);

// Answers by the request's path; "/slow/" never answers.
class FakeStore {
 public:
  // `listener_` and `base` are set before the thread starts, because `serve` uses the socket from
  // its first step. The port comes from the listener, so the address is known only at run time.
  FakeStore() {
    const quillen::testing::LoopbackListener listener = quillen::testing::listenOnLoopback();
    listener_ = listener.fd;
    base = "http://127.0.0.1:" + std::to_string(listener.port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStore() {
    // The flag is set before the shutdown that wakes the blocked accept, so `serve` sees it and
    // returns. The thread is joined before `held_` is read: until then the list belongs to that
    // thread, and no lock guards it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (int held : held_) ::close(held);
  }
  std::string base;

 private:
  // Takes one request per connection, one connection at a time. A client that follows a redirect
  // comes back on a new connection.
  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0 || stopping_) return;
      char buffer[4096];
      const ssize_t got = ::read(connection, buffer, sizeof buffer - 1);
      const std::string request(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
      // Cuts out the text between the first two spaces: in "GET /gone/x HTTP/1.1" `start` is 4 and
      // the next space is at 11, which gives the seven characters "/gone/x". For an empty request
      // find gives npos, `start` wraps to 0, the path is empty and the answer is 404.
      const std::size_t start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      std::string reply;
      if (path.starts_with("/slow/")) {
        // The connection stays open, so the client sees neither an answer nor an end and has to
        // run into its own time-out. The destructor closes it.
        held_.push_back(connection);
        continue;
      } else if (path.starts_with("/detail/")) {
        reply = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\npage";
      } else if (path.starts_with("/moved/")) {
        reply = "HTTP/1.0 301 Moved\r\nLocation: /detail/quillen-reads-aloud/" + id + "\r\nContent-Length: 0\r\n\r\n";
      } else if (path.starts_with("/gone/")) {
        // Followed to the end, this redirect and the one for "/moved/" both get status 200 and the
        // same body. Just the path they land on differs, "empty-title" against
        // "quillen-reads-aloud", so a check by status alone would fail this case.
        reply = "HTTP/1.0 302 Found\r\nLocation: /detail/empty-title/" + id + "\r\nContent-Length: 0\r\n\r\n";
      } else if (path.starts_with("/elsewhere/")) {
        // The target matches none of the prefixes above, so the follow-up request gets a 404.
        reply = "HTTP/1.0 302 Found\r\nLocation: /category/extensions\r\nContent-Length: 0\r\n\r\n";
      } else {
        reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      }
      (void)::write(connection, reply.data(), reply.size());
      ::close(connection);
    }
  }

  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<int> held_;
};

TEST(StoreCheckTest, ListedOnlyWhereTheAnswerLands) {
  FakeStore store;
  struct Case {
    std::string path;
    bool listed;
  };
  const Case cases[] = {
      {"/detail/" + id, true},     {"/moved/" + id, true},  // a redirect to the listing's own page
      {"/gone/" + id, false},                               // the store's page for a removed listing
      {"/elsewhere/" + id, false}, {"/missing/" + id, false}, {"/slow/" + id, false},  // time-out
  };
  // The HTTP client uses real sockets, but what it posts to this queue waits until the test runs
  // it.
  FakeMainQueue queue;
  CurlHttpClient http(queue);
  fakes::RecordingWebView webView;
  VoiceInstaller installer(queue, http);
  Bundle bundle;
  RecordingOpener opener;
  RecordingLogger logger;
  common::UserDefaults defaults;
  ViewController controller(webView, installer, bundle, opener, logger);
  // Finds no application and no icon, and drops the callback of `open`; the listing check needs
  // none of them.
  class NoWorkspace final : public Workspace {
    std::optional<std::filesystem::path> application(const std::string&) override { return std::nullopt; }
    std::optional<std::string> iconPNG(const std::filesystem::path&, int) override { return std::nullopt; }
    void open(const std::string&, const std::filesystem::path&,
              std::function<void(std::optional<std::string>)>) override {}
  } workspace;
  for (const Case& c : cases) {
    ChromiumExtensionSetUp::Places places;
    places.storeURL = store.base + c.path;
    ChromiumExtensionSetUp setUp(controller, {queue, http, defaults, bundle, logger, opener, workspace}, places);
    // Keeps the "/slow/" case short. The other cases have to finish within the same limit,
    // redirects included.
    setUp.storeTimeout = 500ms;
    std::optional<bool> listed;
    // The answer comes through the queue, hence the order: ask, wait for the post, run it, then
    // read. The optional tells a callback that never came from an answer of false.
    setUp.isListed([&](bool answer) { listed = answer; });
    ASSERT_TRUE(queue.waitForPosted()) << c.path;
    queue.runPosted();
    ASSERT_TRUE(listed.has_value()) << c.path;
    EXPECT_EQ(*listed, c.listed) << c.path;
  }
}

}  // namespace
}  // namespace quillen::app
