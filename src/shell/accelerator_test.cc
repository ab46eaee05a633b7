#include "shell/accelerator.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(GtkAccelerator, ConvertsModifiersAndKey) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"cmdorctrl+q", "<Primary>q"},
      {"CmdOrCtrl+Q", "<Primary>q"},
      {"cmdorctrl+shift+z", "<Primary><Shift>z"},
      {"cmdorctrl+shift+alt+v", "<Primary><Shift><Alt>v"},
      {"ctrl+a", "<Primary>a"},
      {"F5", "F5"},
      {"", ""},
      {"cmdorctrl+", ""},
      {"hyper+q", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gtkAccelerator(c.in), c.out) << c.in;
}

TEST(EditActions, TheStandardEditMenu) {
  std::vector<std::string> commands;
  for (const auto& a : editActions()) commands.push_back(a.command);
  EXPECT_EQ(commands, (std::vector<std::string>{"Undo", "Redo", "Cut", "Copy", "Paste",
                                                "PasteAsPlainText", "Delete", "SelectAll"}));
  for (const auto& a : editActions()) {
    if (a.accelerator[0] != '\0') {
      EXPECT_NE(gtkAccelerator(a.accelerator), "") << a.label;
    }
  }
}

}  // namespace
}  // namespace shell
