#include "vlessmini/proxy/gated_dialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "status_assertions.h"

namespace vlessmini {
namespace {

using namespace std::chrono_literals;

// Counts its dials and gives no stream: what matters is whether it was reached.
class CountingDialer : public FlowDialer {
 public:
  explicit CountingDialer(int* dials) : dials_(dials) {}
  asio::awaitable<base::Result<std::unique_ptr<ProxyStream>>> Dial(EngineContext&, uint8_t,
                                                                   const Destination&) override {
    ++*dials_;
    co_return base::Error("dialled");
  }

 private:
  int* dials_;
};

// A gate that answers as it is told: at once, from another thread, or never (it keeps the
// callback, to answer after the dialer is gone).
class ScriptedGate : public session::DirectGate {
 public:
  enum class How { AtOnce, FromThread, Never };
  ScriptedGate(How how, base::Status answer) : how_(how), answer_(std::move(answer)) {}
  ~ScriptedGate() override {
    if (thread_.joinable()) thread_.join();
  }
  void Open(uint32_t address, uint16_t port, Done done) override {
    asked.emplace_back(address, port);
    switch (how_) {
      case How::AtOnce:
        done(answer_);
        break;
      case How::FromThread:
        thread_ = std::thread([done = std::move(done), a = answer_] { done(a); });
        break;
      case How::Never:
        kept = std::move(done);
        break;
    }
  }
  std::vector<std::pair<uint32_t, uint16_t>> asked;
  Done kept;

 private:
  How how_;
  base::Status answer_;
  std::thread thread_;
};

struct Outcome {
  int dials = 0;
  std::optional<std::string> error;  // the dial's error text
};

// Runs one dial to 203.0.113.5:443 through a GatedDialer over `gate` (none: no gate).
Outcome dialThrough(std::shared_ptr<session::DirectGate> gate, std::chrono::milliseconds wait,
                    bool cancel) {
  asio::io_context io;
  DirectGateSlot slot;
  if (gate) slot.store(std::make_shared<const std::shared_ptr<session::DirectGate>>(gate));
  Outcome out;
  EngineContext ctx;
  {
    GatedDialer dialer(io.get_executor(), std::make_unique<CountingDialer>(&out.dials), &slot,
                       wait);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const Destination dest{"203.0.113.5", 443};
          auto r = co_await dialer.Dial(ctx, kCommandTCP, dest);
          if (!r.ok()) out.error = r.error().message();
        },
        asio::detached);
    if (cancel) asio::post(io, [&] { ctx.cancel(); });
    io.run();
  }
  return out;
}

TEST(GatedDialerTest, DialsOnlyOnceTheGateIsOpen) {
  using How = ScriptedGate::How;
  struct Case {
    const char* name;
    std::optional<How> how;  // none: no gate
    base::Status answer;
    bool cancel;
    // Short only where the bound itself is the point: elsewhere no answer may come too late.
    std::chrono::milliseconds wait;
    int dials;
    std::string error;
  };
  const Case cases[] = {
      {"no gate", std::nullopt, base::ok(), false, 60s, 1, "dialled"},
      {"open at once", How::AtOnce, base::ok(), false, 60s, 1, "dialled"},
      {"opened later, from another thread", How::FromThread, base::ok(), false, 60s, 1, "dialled"},
      {"refused", How::FromThread, base::Error("pfctl: exit status 1 (no table)"), false, 60s, 0,
       "dial 203.0.113.5:443: kill switch: pfctl: exit status 1 (no table)"},
      {"refused at once", How::AtOnce, base::Error("DNS only to the network's resolver"), false,
       60s, 0, "dial 203.0.113.5:443: kill switch: DNS only to the network's resolver"},
      {"no answer within the bound", How::Never, base::ok(), false, 50ms, 0,
       "dial 203.0.113.5:443: kill switch: the way out was not opened within 50ms"},
      {"the engine stops meanwhile", How::Never, base::ok(), true, 60s, 0,
       "dial 203.0.113.5:443: kill switch: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ScriptedGate> gate;
    if (c.how) gate = std::make_shared<ScriptedGate>(*c.how, c.answer);
    Outcome out = dialThrough(gate, c.wait, c.cancel);
    EXPECT_EQ(out.dials, c.dials);
    EXPECT_EQ(out.error.value_or(""), c.error);
    if (gate) {
      EXPECT_THAT(gate->asked, ::testing::ElementsAre(std::make_pair(0xcb007105u, uint16_t{443})));
      // An answer that comes after the dialer and its engine thread are gone goes nowhere.
      if (gate->kept) gate->kept(base::ok());
    }
  }
}

}  // namespace
}  // namespace vlessmini
