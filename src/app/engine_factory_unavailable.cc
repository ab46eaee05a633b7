// TEMPORARY: the packet engine is not part of this build yet. The helper runs the whole tunnel
// bring-up up to the engine's start, which fails with a clear error and rolls back; this file
// goes away when the engine is wired in.
#include <string>

#include "app/engine_factory.h"

namespace app {
namespace {

class UnavailableEngine : public tunnel::Engine {
 public:
  base::Status Start(const std::string&, int, const std::string&, const std::string&,
                     const std::string&, const std::string&) override {
    return base::Error("packet engine not available in this build");
  }
  void SetAdBlock(bool) override {}
  void Stop() override {}
  bool IsRunning() override { return false; }
  base::Status WriteToStack(std::span<const uint8_t>) override {
    return base::Error("not running");
  }
  void ReadFromStackBatch(std::vector<uint8_t>& block) override { block.clear(); }
  std::string Stats() override { return ""; }
};

}  // namespace

std::shared_ptr<tunnel::Engine> makeEngine() { return std::make_shared<UnavailableEngine>(); }

}  // namespace app
