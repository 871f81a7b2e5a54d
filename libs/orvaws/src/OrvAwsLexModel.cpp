#include "orvaws/OrvAwsLexModel.h"

namespace OrvAws {
namespace Lex {
namespace DialogActionTypeMapper {

namespace {
struct Entry {
  const char *name;
  DialogActionType type;
};
const Entry kEntries[] = {
    {"Close", DialogActionType::Close},           {"ConfirmIntent", DialogActionType::ConfirmIntent},
    {"Delegate", DialogActionType::Delegate},     {"ElicitIntent", DialogActionType::ElicitIntent},
    {"ElicitSlot", DialogActionType::ElicitSlot}, {"None", DialogActionType::None},
};
}  // namespace

std::optional<DialogActionType> GetDialogActionTypeForName(const std::string &name) {
  for (const auto &e : kEntries) {
    if (name == e.name) return e.type;
  }
  return std::nullopt;
}

const char *GetNameForDialogActionType(DialogActionType type) {
  for (const auto &e : kEntries) {
    if (e.type == type) return e.name;
  }
  return "";
}

}  // namespace DialogActionTypeMapper
}  // namespace Lex
}  // namespace OrvAws
