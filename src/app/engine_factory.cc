#include "app/engine_factory.h"

#include "vlessmini/proxy/server_dialer.h"

namespace app {

std::shared_ptr<vlessmini::Engine> makeEngine() {
  vlessmini::EngineSettings s;
  s.dialer = vlessmini::serverDialerFactory();
  return std::make_shared<vlessmini::Engine>(std::move(s));
}

}  // namespace app
