#include "app/gui_bindings.h"

#include "shell/typed_operation.h"

namespace app {

namespace {

using base::Json;
using shell::typedOperation;

base::Result<Json> none(const base::Status& st) {
  if (!st) return st.error();
  return Json();
}

template <class T>
base::Result<Json> listJSON(const base::Result<T>& r) {
  if (!r) return r.error();
  return backend::toJSON(*r);
}

}  // namespace

std::vector<shell::Binding> guiBindings(App& app) {
  App* a = &app;
  return {
      typedOperation<>("Bootstrap", [a]() -> base::Result<Json> { return toJSON(a->Bootstrap()); }),
      typedOperation<>("RefreshServers",
                       [a]() -> base::Result<Json> { return listJSON(a->RefreshServers()); }),
      typedOperation<>("PingAll", [a]() -> base::Result<Json> { return a->PingAll(); }),
      typedOperation<int64_t>(
          "Connect", [a](int64_t id) -> base::Result<Json> { return none(a->Connect(id)); }),
      typedOperation<>("Disconnect", [a]() -> base::Result<Json> { return none(a->Disconnect()); }),
      typedOperation<>("Status", [a]() -> base::Result<Json> { return toJSON(a->Status()); }),
      typedOperation<bool>("SetAdBlock",
                           [a](bool on) -> base::Result<Json> {
                             a->SetAdBlock(on);
                             return Json();
                           }),
      typedOperation<bool>("SetKillSwitch",
                           [a](bool on) -> base::Result<Json> {
                             a->SetKillSwitch(on);
                             return Json();
                           }),
      typedOperation<bool>("SetAllowLAN",
                           [a](bool on) -> base::Result<Json> {
                             a->SetAllowLAN(on);
                             return Json();
                           }),
      typedOperation<std::string>("SubmitSupport",
                                  [a](const std::string& message) -> base::Result<Json> {
                                    return none(a->SubmitSupport(message));
                                  }),
      typedOperation<>("SupportHistory",
                       [a]() -> base::Result<Json> { return listJSON(a->SupportHistory()); }),
      typedOperation<std::string>("OpenURL",
                                  [a](const std::string& url) -> base::Result<Json> {
                                    a->OpenURL(url);
                                    return Json();
                                  }),
      typedOperation<>("UpdateApp", [a]() -> base::Result<Json> { return none(a->UpdateApp()); }),
      typedOperation<bool>(
          "SetStartAtLogin",
          [a](bool on) -> base::Result<Json> { return none(a->SetStartAtLogin(on)); }),
      typedOperation<bool>("SetConnectOnStart",
                           [a](bool on) -> base::Result<Json> {
                             a->SetConnectOnStart(on);
                             return Json();
                           }),
      typedOperation<bool>("SetStayConnected",
                           [a](bool on) -> base::Result<Json> {
                             a->SetStayConnected(on);
                             return Json();
                           }),
      typedOperation<bool>(
          "SetBypassRemote",
          [a](bool on) -> base::Result<Json> { return none(a->SetBypassRemote(on)); }),
      typedOperation<std::string, std::string, std::string>(
          "AddBypassEntry",
          [a](const std::string& kind, const std::string& value,
              const std::string& way) -> base::Result<Json> {
            auto r = a->AddBypassEntry(kind, value, way);
            if (!r) return r.error();
            return toJSON(*r);
          }),
      typedOperation<std::string, std::string>(
          "RemoveBypassEntry",
          [a](const std::string& kind, const std::string& value) -> base::Result<Json> {
            auto r = a->RemoveBypassEntry(kind, value);
            if (!r) return r.error();
            return toJSON(*r);
          }),
      typedOperation<>("OutsideApps", [a]() -> base::Result<Json> { return a->OutsideApps(); }),
      typedOperation<std::string, bool>(
          "SetOutsideApp", [a](const std::string& id, bool on) -> base::Result<Json> {
            return none(a->SetOutsideApp(id, on));
          }),
      typedOperation<std::string>("SetLanguage",
                                  [a](const std::string& lang) -> base::Result<Json> {
                                    a->SetLanguage(lang);
                                    return Json();
                                  }),
  };
}

}  // namespace app
