// The voice service end to end: POST "/speak" on the benchmark voice, a cache
// hit, GET "/health" while a synthesis runs, and GET "/health" while 1000 slow
// clients hold connections open, each against the same service's idle "/health"
// measured in the same run; and POST "/say" of one sentence to its first sound,
// read off the service's playback recording.
//
//   build/bench/service [--threads N] [--quick] [--model FOLDER]
//
// Runs the staged quillen-voice (build/stage/libexec/quillen) in a temporary home
// on a private loopback port, handing it the listening socket as systemd would
// (testing/service_process.h). Without --model, a benchmark-size voice is
// generated first with the make-test-voice code. Prints one "name: value unit" line per figure (medians over the
// rounds), the verdict last.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_options.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"
#include "testing/test_voice.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* usageText =
    "usage: service [--threads N] [--quick] [--model FOLDER]\n"
    "  --threads N     threads of the service's engine (default 8)\n"
    "  --quick         a short run, for smoke tests\n"
    "  --model FOLDER  a voice folder to speak with (default: a generated benchmark voice)\n";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void line(const char* name, double value, int decimals, const char* unit) {
  std::printf("%s: %.*f%s%s\n", name, decimals, value, *unit ? " " : "", unit);
}

using quillen::testing::ServiceProcess;
using Reply = quillen::testing::HttpReply;

// Clients that hold a connection without finishing a request: half send
// nothing, half send one more header byte every 100 ms. Those the service closes
// (its cap, its receive timeout) are opened again at once, so `count` stay open
// and every probe beyond them makes the service close one.
class SlowClients {
 public:
  SlowClients(int port, int count) : port_(port), events_(epoll_create1(EPOLL_CLOEXEC)) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back({-1, i % 2 == 1});
      if (!open(clients_.back(), i)) {
        closeAll();
        throw std::runtime_error(std::string("a slow client can't connect: ") + std::strerror(errno));
      }
    }
    thread_ = std::thread([this] { keepUp(); });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    closeAll();
  }
  int reopened() const { return reopened_; }

 private:
  struct Client {
    int fd;
    bool trickles;
  };

  bool open(Client& client, int index) {
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client.fd < 0 || connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      int error = errno;
      if (client.fd >= 0) close(client.fd);
      client.fd = -1;
      errno = error;
      return false;
    }
    if (client.trickles) send(client.fd, "GET /health HTTP/1.0\r\nX-Pad: ", 29, MSG_NOSIGNAL);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;  // the service sends nothing until it closes
    event.data.u32 = static_cast<std::uint32_t>(index);
    epoll_ctl(events_, EPOLL_CTL_ADD, client.fd, &event);
    return true;
  }

  void keepUp() {
    auto nextTrickle = Clock::now();
    epoll_event ready[256];
    while (!stop_) {
      int count = epoll_wait(events_, ready, 256, 10);
      for (int i = 0; i < count; ++i) {
        Client& client = clients_[ready[i].data.u32];
        close(client.fd);
        if (open(client, static_cast<int>(ready[i].data.u32))) ++reopened_;
      }
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].fd < 0 && open(clients_[i], static_cast<int>(i))) ++reopened_;
      }
      if (Clock::now() < nextTrickle) continue;
      nextTrickle += std::chrono::milliseconds(100);
      for (const Client& client : clients_) {
        if (client.trickles && client.fd >= 0) send(client.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }

  void closeAll() {
    for (const Client& client : clients_) {
      if (client.fd >= 0) close(client.fd);
    }
    close(events_);
  }

  int port_;
  int events_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> reopened_ = 0;
  std::thread thread_;
};

// Both ends of the slow connections count against the service's and our limits.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string speakBody(const std::string& text) { return "{\"text\":\"" + text + "\",\"voice\":\"jon\"}"; }

// Seconds of audio in a WAV body of 16-bit mono samples at `sampleRate`.
double audioSeconds(const std::string& wav) {
  if (wav.size() < 44) return 0;
  std::uint32_t rate = 0;
  std::memcpy(&rate, wav.data() + 24, 4);
  return rate ? static_cast<double>(wav.size() - 44) / 2 / rate : 0;
}

// ---- POST "/say" to the first sound --------------------------------------------------------
//
// With a playback file set, the service plays into a recorder instead of a sound card:
// from its first start it renders in real time, sample i at about i / 24000 s after
// its start, and rewrites the file with everything played so far after each further
// second. So a sample's index tells when it was played, once the recorder's start is
// known on this clock. Each rewrite of the file shows it: the N samples in it were
// all rendered by the time it was written, so the start is at most the write time
// less N / 24000 s, and the least of these bounds over many rewrites lies within about
// 10 ms of it (the recorder's wake-up period and the file time's resolution).

// The text value of `key` in a compact JSON reply ("" when absent); the values read
// here never hold quotes.
std::string textOf(const std::string& json, const std::string& key) {
  const std::string opening = "\"" + key + "\":\"";
  const std::size_t at = json.find(opening);
  if (at == std::string::npos) return "";
  const std::size_t from = at + opening.size();
  const std::size_t to = json.find('"', from);
  return to == std::string::npos ? "" : json.substr(from, to - from);
}

struct SayFigures {
  std::vector<double> firstAudio;  // s from the POST to the item's first non-zero sample
  std::vector<double> audio;       // s from its first to its last non-zero sample
};

class PlaybackFile {
 public:
  explicit PlaybackFile(fs::path path) : path_(std::move(path)) {}

  // Notes the file's latest rewrite, if it is new; returns the samples it holds.
  std::size_t look() {
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0 || status.st_size < 44) return 0;
    const std::size_t samples = static_cast<std::size_t>(status.st_size - 44) / 2;
    if (samples != lastSamples_) {
      lastSamples_ = samples;
      const auto written =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
      const auto onThisClock = Clock::now() - (std::chrono::system_clock::now() - written);
      const auto start = onThisClock - std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(static_cast<double>(samples) / kRate));
      if (!start_ || start < *start_) start_ = start;
    }
    return samples;
  }

  // The recorder's start on this clock; absent before the first rewrite is seen.
  std::optional<Clock::time_point> start() const { return start_; }

  // Every sample in the file now.
  std::vector<int16_t> samples() const {
    std::ifstream in(path_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out(bytes.size() < 44 ? 0 : (bytes.size() - 44) / 2);
    if (!out.empty()) std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
    return out;
  }

  static constexpr double kRate = 24000;  // the playback channels' rate

 private:
  fs::path path_;
  std::size_t lastSamples_ = 0;
  std::optional<Clock::time_point> start_;
};

// Says `rounds` new one-sentence texts one after another on a channel of their own,
// each once the one before has played to its end.
SayFigures sayFirstAudio(const ServiceProcess& service, const fs::path& playbackFile, int rounds) {
  PlaybackFile recording(playbackFile);
  std::vector<Clock::time_point> posted;
  for (int r = 0; r < rounds; ++r) {
    const std::string text = "A spoken sentence, number " + std::to_string(r + 1) + ".";
    const std::string body = "{\"text\":\"" + text + "\",\"voice\":\"jon\",\"channel\":\"bench\"}";
    posted.push_back(Clock::now());
    const Reply reply = service.call("POST", "/say", body);
    if (reply.status != 200) throw std::runtime_error("say failed: " + reply.body);
    const std::string id = textOf(reply.body, "id");
    if (id.empty()) throw std::runtime_error("say answered without an id: " + reply.body);
    for (;;) {
      recording.look();
      const Reply status = service.call("GET", "/say/status?id=" + id);
      const std::string now = textOf(status.body, "state");
      if (now != "playing" && now != "queued") {
        if (now != "done") throw std::runtime_error("say ended \"" + now + "\": " + status.body);
        break;
      }
      if (secondsSince(posted.back()) > 600) throw std::runtime_error("say did not end within 600 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "say round %d of %d\n", r + 1, rounds);
  }
  // Two more rewrites: the file then holds the last item's last sample.
  const std::size_t held = recording.look();
  const auto waitStart = Clock::now();
  while (recording.look() < held + 2 * static_cast<std::size_t>(PlaybackFile::kRate)) {
    if (secondsSince(waitStart) > 60) throw std::runtime_error("the playback file stopped growing");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::vector<int16_t> samples = recording.samples();
  // The first POST started the recorder, so it cannot have started before it: a bound
  // below that is the file time's resolution showing.
  const Clock::time_point start = std::max(*recording.start(), posted.front());
  auto indexAt = [&](Clock::time_point t) {
    const double at = std::chrono::duration<double>(t - start).count() * PlaybackFile::kRate;
    return std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, at)));
  };

  SayFigures figures;
  for (int r = 0; r < rounds; ++r) {
    // The rounds follow one another, so round r's sound lies between its POST and the next.
    const std::size_t from = indexAt(posted[r]);
    const std::size_t to = r + 1 < rounds ? indexAt(posted[r + 1]) : samples.size();
    std::size_t first = from;
    while (first < to && samples[first] == 0) ++first;
    if (first == to) throw std::runtime_error("no sound was recorded for say round " + std::to_string(r + 1));
    std::size_t last = to - 1;
    while (samples[last] == 0) --last;
    const Clock::time_point sounded = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                  static_cast<double>(first) / PlaybackFile::kRate));
    figures.firstAudio.push_back(std::chrono::duration<double>(sounded - posted[r]).count());
    figures.audio.push_back(static_cast<double>(last - first + 1) / PlaybackFile::kRate);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const quillen::bench::BenchOptions options =
      quillen::bench::parseBenchOptions(argc, argv, "service", usageText, "--model");
  raiseOpenFileLimit();
  int status = 0;
  try {
    const quillen::testing::TempFolder temporary("service-bench");
    const fs::path& home = temporary.path();
    fs::path voice = options.folder;
    if (voice.empty()) {
      voice = home / "voice";
      std::fprintf(stderr, "generating the benchmark voice\n");
      quillen::testing::TestVoiceOptions bench;
      bench.folder = voice;
      bench.size = quillen::testing::VoiceSize::bench;
      bench.endAtFrame = options.quick ? 12 : 40;
      quillen::testing::makeTestVoice(bench);
    }
    const fs::path playbackFile = home / "played.wav";
    ServiceProcess service(home, {{"QUILLEN_VOICE", voice.string()},
                                  {"QUILLEN_THREADS", std::to_string(options.threads)},
                                  {"QUILLEN_PLAYBACK_FILE", playbackFile.string()}});

    const auto loadStart = Clock::now();
    for (;;) {
      Reply health = service.call("GET", "/health");
      if (health.body.find("\"ready\":true") != std::string::npos) break;
      if (health.body.find("\"error\":\"") != std::string::npos)
        throw std::runtime_error("load failed: " + health.body);
      if (!service.running()) throw std::runtime_error("quillen-voice ended");
      if (secondsSince(loadStart) > 600) throw std::runtime_error("the voice did not load within 600 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double loadSeconds = secondsSince(loadStart);

    const int rounds = options.quick ? 2 : 7;
    const int quickRounds = options.quick ? 20 : 200;

    // Idle "/health": the reference every other figure is set against.
    std::vector<double> idle;
    for (int i = 0; i < quickRounds; ++i) {
      auto start = Clock::now();
      if (service.call("GET", "/health").status != 200) throw std::runtime_error("health failed");
      idle.push_back(secondsSince(start));
    }

    // One short sentence, a new text each round so the cache never answers.
    std::vector<double> replies, factors, audio;
    for (int r = 0; r < rounds; ++r) {
      std::string text = "Short sentence number " + std::to_string(r + 1) + ".";
      auto start = Clock::now();
      Reply reply = service.call("POST", "/speak", speakBody(text));
      double seconds = secondsSince(start);
      if (reply.status != 200) throw std::runtime_error("speak failed: " + reply.body);
      replies.push_back(seconds);
      audio.push_back(audioSeconds(reply.body));
      factors.push_back(seconds / std::max(audio.back(), 1e-9));
      std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
    }

    // A cache hit: the first sentence again.
    std::vector<double> hits;
    for (int i = 0; i < quickRounds; ++i) {
      auto start = Clock::now();
      if (service.call("POST", "/speak", speakBody("Short sentence number 1.")).status != 200) {
        throw std::runtime_error("cached speak failed");
      }
      hits.push_back(secondsSince(start));
    }

    // "/health" while syntheses keep the engine thread busy.
    std::atomic<bool> speaking = true;
    std::thread synthesis([&] {
      for (int r = 0; r < std::max(2, rounds / 2); ++r) {
        service.call("POST", "/speak",
                     speakBody("A longer sentence keeps the engine busy, round " + std::to_string(r) + "."));
      }
      speaking = false;
    });
    std::vector<double> busy;
    while (speaking || busy.size() < 20) {
      auto start = Clock::now();
      service.call("GET", "/health");
      busy.push_back(secondsSince(start));
    }
    synthesis.join();

    // "/health" while 1000 slow clients hold connections; each probe is one
    // more connection, so the service closes a slow one to make room.
    constexpr int slowCount = 1000;
    std::vector<double> slow;
    int reopened = 0;
    {
      SlowClients clients(service.port(), slowCount);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (int i = 0; i < (options.quick ? 200 : 2000); ++i) {
        auto start = Clock::now();
        if (service.call("GET", "/health").status != 200) throw std::runtime_error("health failed under slow clients");
        slow.push_back(secondsSince(start));
      }
      reopened = clients.reopened();
    }

    const SayFigures say = sayFirstAudio(service, playbackFile, options.quick ? 1 : 5);

    const double idleP50 = median(idle);
    line("threads", options.threads, 0, "");
    line("load_and_warm_up", loadSeconds, 2, "s");
    line("speak_reply_median", median(replies) * 1e3, 1, "ms");
    line("speak_audio_median", median(audio), 2, "s");
    line("cache_hit_median", median(hits) * 1e3, 3, "ms");
    line("health_idle_p50", idleP50 * 1e3, 3, "ms");
    line("health_busy_p50", percentile(busy, 0.5) * 1e3, 3, "ms");
    line("health_busy_p99", percentile(busy, 0.99) * 1e3, 3, "ms");
    line("health_busy_samples", static_cast<double>(busy.size()), 0, "");
    line("health_slow_clients", slowCount, 0, "");
    line("health_slow_p50", percentile(slow, 0.5) * 1e3, 3, "ms");
    line("health_slow_clients_reopened", reopened, 0, "");
    line("say_first_audio_s", median(say.firstAudio), 3, "s");
    line("say_audio_s", median(say.audio), 2, "s");
    std::printf("cache_hit_to_health_idle: %.2f (target <= 5)\n", median(hits) / idleP50);
    std::printf("health_busy_p99_to_idle_p50: %.2f (target <= 10)\n", percentile(busy, 0.99) / idleP50);
    std::printf("health_slow_p99_to_idle_p50: %.2f\n", percentile(slow, 0.99) / idleP50);
    std::printf("health_p99_under_1000_slow_connections: %.3f ms (target <= 10)\n", percentile(slow, 0.99) * 1e3);
    std::printf("real_time_factor: %.3f (target <= 0.25)\n", median(factors));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "service: %s\n", error.what());
    status = 1;
  }
  return status;
}
