#include "single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace {

TEST(InstanceFrame, EncodesAndDecodes) {
  const std::string frame = encode_instance_frame("hi");
  EXPECT_EQ(frame, std::string("\x71\xa7\x1c\xa7\x02\x00\x00\x00hi", 10));
  EXPECT_EQ(encode_instance_frame(std::string(4097, 'x')), "");

  struct Case {
    std::string bytes;
    instance_frame_status status;
    std::string text;
  } cases[] = {
      {frame, instance_frame_status::complete, "hi"},
      {frame + "trailing", instance_frame_status::complete, "hi"},
      {encode_instance_frame(""), instance_frame_status::complete, ""},
      {encode_instance_frame(std::string(4096, 'y')), instance_frame_status::complete,
       std::string(4096, 'y')},
      {frame.substr(0, 9), instance_frame_status::need_more, ""},
      {frame.substr(0, 3), instance_frame_status::need_more, ""},
      {"", instance_frame_status::need_more, ""},
      {std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8), instance_frame_status::invalid, ""},
      {std::string("\x71\xa7\x1c\xa7\x01\x10\x00\x00", 8), instance_frame_status::invalid, ""},
      {std::string("\x71\xa7\x1c\xa7\xff\xff\xff\xff", 8), instance_frame_status::invalid, ""},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(decode_instance_frame(c.bytes, text), c.status) << c.bytes.size();
    if (c.status == instance_frame_status::complete) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(InstancePaths, NameIsHexEncodedInTheRuntimeOrDataFolder) {
  const auto runtime = make_instance_paths("../x", "/run/user/0", "/data");
  EXPECT_EQ(runtime.lock, "/run/user/0/varno-2e2e2f78.lock");
  EXPECT_EQ(runtime.socket, "/run/user/0/varno-2e2e2f78.sock");
  EXPECT_EQ(make_instance_paths("a", nullptr, "/data").lock, "/data/varno-61.lock");
  EXPECT_EQ(make_instance_paths("a", "", "/data").lock, "/data/varno-61.lock");

  const auto long_name = make_instance_paths(std::string(200, 'n'), "/run/user/0", "/data");
  EXPECT_LT(long_name.socket.size(), 108u);
  EXPECT_NE(long_name.socket,
            make_instance_paths(std::string(201, 'n'), "/run/user/0", "/data").socket);
}

class InstanceMessages {
 public:
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
    changed_.notify_all();
  }
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return texts_.size() >= count; });
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

TEST(SingleInstance, SecondStartReachesTheRunningInstance) {
  varno::test::TempDir dir("varno-instance");
  const auto paths = make_instance_paths("xawtmo0995NP634Q7H", dir.path().c_str(), dir.path());
  InstanceMessages received;
  single_instance first(paths);
  ASSERT_TRUE(first.ensure(""));
  first.listen([&](const std::string& text) { received.add(text); });

  single_instance second(paths);
  EXPECT_FALSE(second.ensure(""));
  single_instance third(paths);
  EXPECT_FALSE(third.ensure("open"));
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_EQ(received.texts(), (std::vector<std::string>{"", "open"}));

  // Another name runs beside it.
  single_instance other(make_instance_paths("other", dir.path().c_str(), dir.path()));
  EXPECT_TRUE(other.ensure(""));
}

// A start that comes while the running instance is still starting (it holds
// its name but does not listen yet) or ending (it stopped listening) does not
// count its text as given: it tries again until the instance listens (and
// serves, so that a link it hands over then reaches it), or takes the name
// once the instance has let go of it.
TEST(SingleInstance, AStartWaitsWhileTheRunningInstanceStartsOrEnds) {
  varno::test::TempDir dir("varno-instance");
  const auto paths = make_instance_paths("name", dir.path().c_str(), dir.path());
  InstanceMessages received;
  auto first = std::make_unique<single_instance>(paths);
  ASSERT_TRUE(first->ensure(""));

  std::atomic<bool> listening{false};
  std::thread second([&] {
    single_instance start(paths);
    EXPECT_FALSE(start.ensure("link"));
    EXPECT_TRUE(listening.load()) << "the text went to an instance that did not listen yet";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  listening = true;
  first->listen([&](const std::string& text) { received.add(text); });
  second.join();
  ASSERT_TRUE(received.wait_for(1));

  first->stop_listening();
  std::atomic<bool> released{false};
  std::thread third([&] {
    single_instance start(paths);
    EXPECT_TRUE(start.ensure("late"));
    EXPECT_TRUE(released.load()) << "the start went on before the instance had let go of its name";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  released = true;
  first.reset();
  third.join();
  EXPECT_EQ(received.texts(), std::vector<std::string>{"link"});
}

TEST(SingleInstance, GarbageAndSilentClientsDoNotStopTheListener) {
  varno::test::TempDir dir("varno-instance");
  const auto paths = make_instance_paths("name", dir.path().c_str(), dir.path());
  InstanceMessages received;
  single_instance first(paths);
  ASSERT_TRUE(first.ensure(""));
  first.listen([&](const std::string& text) { received.add(text); });

  auto connect_raw = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, paths.socket.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const int garbage = connect_raw();
  ASSERT_EQ(::send(garbage, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
  const int silent = connect_raw();  // says nothing until the listener gives up on it
  single_instance second(paths);
  EXPECT_FALSE(second.ensure("after"));
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.texts(), std::vector<std::string>{"after"});
  ::close(garbage);
  ::close(silent);
}

TEST(SingleInstance, KilledInstanceLeavesNothingThatBlocks) {
  varno::test::TempDir dir("varno-instance");
  const auto paths = make_instance_paths("name", dir.path().c_str(), dir.path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    single_instance running(paths);
    const char answer = running.ensure("") ? '1' : '0';
    (void)!::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, '1');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // Both files are still there, but neither holds the next start back.
  EXPECT_TRUE(std::ifstream(paths.lock).good());
  single_instance next(paths);
  EXPECT_TRUE(next.ensure(""));
}

}  // namespace

#include "http_client.hpp"

namespace {

TEST(PortFile, FirstLineLeadingNumber) {
  varno::test::TempDir dir("varno-port");
  struct Case {
    const char* text;
    uint16_t port;
  } cases[] = {{"4711\n", 4711}, {"  4711 trailing\nsecond", 4711},
               {"+80", 80},      {"70000", 4464},
               {"-1", 65535},    {"x80", 65535},
               {"", 65535},      {"99999999999", 65535}};
  for (const auto& c : cases) {
    std::ofstream(dir.file(".port"), std::ios::trunc) << c.text;
    EXPECT_EQ(read_port_file(dir.path()), c.port) << c.text;
  }
  std::remove(dir.file(".port").c_str());
  EXPECT_EQ(read_port_file(dir.path()), 65535);
}

}  // namespace
