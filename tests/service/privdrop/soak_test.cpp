// A few hundred workers from several threads at once, a third of them failing in different ways:
// afterwards this process (standing in for the daemon) has exactly the descriptors and children
// it had before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/privdrop/privdrop.h"
#include "support/spawn_support.h"
#include "support/temp_tree.h"

namespace privdrop {
namespace {

using namespace std::chrono_literals;

// Runs 300 requests, 75 from each of 4 threads, all for one identity and one home tree; the
// spawners and the identity are only read by the threads, and the three counters are atomics.
TEST(SpawnerSoakTest, HundredsOfRequestsLeaveNoTrace) {
  if (!testsupport::HaveTestAccounts()) GTEST_SKIP() << "needs root and the test accounts";
  testsupport::TempTree home;
  testsupport::LogCapture log;
  // Builds a spawner for the test worker in the given mode; the hang mode never answers, so only
  // its spawner gets a short 200 ms Timeout and those requests are expected to fail.
  auto spawner = [&log](const char* mode, std::chrono::nanoseconds timeout) {
    Spawner s;
    s.ExePath = OVK_BUILD_DIR "/tests/service/privdrop/privdrop_test_worker";
    s.PreArgs = {std::string("--mode=") + mode};
    s.Timeout = timeout;
    s.Logger = log.Logger();
    return s;
  };
  const Spawner real = spawner("real", 30s);
  const Spawner garbage = spawner("garbage", 30s);
  const Spawner noHandshake = spawner("nohandshake", 30s);
  const Spawner hang = spawner("hang", 200ms);
  const Identity id{"fmalice", 60001, 60001, {60001, 60200}, home.Path()};

  // Taken after the spawners and the log capture exist, so only descriptors opened by the requests
  // themselves can make the final count differ.
  const int fdsBefore = testsupport::OpenFdCount();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 75;
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string payload(100000, 'u');
      for (int i = 0; i < kPerThread; ++i) {
        // t * kPerThread + i numbers the requests 0 to 299 with no overlap between threads. Kinds
        // 3 to 6 always fail, and each of them occurs 33 times, giving 132 failures before kind 7
        // is counted.
        const int kind = (t * kPerThread + i) % 9;
        const Spawner* s = &real;
        std::string req = "{\"op\":\"stat\"}";
        bool wantOK = true;
        switch (kind) {
          case 1:
            req = "{\"op\":\"download\",\"args\":{\"len\":70000}}";
            break;
          case 2:
            req = "{\"op\":\"upload\"}";
            break;
          case 3:
            req = "{\"op\":\"delete\"}";
            wantOK = false;
            break;
          case 4:
            s = &garbage;
            wantOK = false;
            break;
          case 5:
            s = &noHandshake;
            wantOK = false;
            break;
          case 6:
            // Declares 10 bytes, writes 4, then the worker exits with status 9 in the middle of
            // its response.
            req = "{\"op\":\"download\",\"args\":{\"len\":10,\"write\":4,\"die\":1}}";
            wantOK = false;
            break;
          case 7:
            // Only every third kind-7 request goes to the hanging worker; the rest stay plain stat
            // requests on the real worker.
            if (i % 3 == 0) {
              s = &hang;
              wantOK = false;
            }
            break;
          default:
            break;
        }
        // Each request gets its own reader over the same 100000-byte payload and its own sink, so
        // no reader or sink is shared between threads.
        payload::BytesReader in(payload);
        testsupport::RecordingSink out;
        auto r = s->Run(ctx::Context::Background(), Job{id, home.Path(), req, &in, &out});
        (r.has_value() ? ok : failed)++;
        if (r.has_value() != wantOK) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ok.load() + failed.load(), kThreads * kPerThread);
  // Kinds 3 to 6 alone give 132 failures, above the 75 that a quarter of 300 requires.
  EXPECT_GT(failed.load(), kThreads * kPerThread / 4);
  // Descriptors and children must be back to their starting state, which includes the workers that
  // crashed, hung or broke the protocol.
  EXPECT_EQ(testsupport::OpenFdCount(), fdsBefore);
  EXPECT_FALSE(testsupport::HasChildren());
}

}  // namespace
}  // namespace privdrop
