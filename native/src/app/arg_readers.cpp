/*
 * Checks one command argument by reading it as the record type of its declared kind and keeping
 * only the error text. The switch picks the type, the template makes the trial read and drops the
 * value, and a handler reads the argument again later through arg.
 */
#include "app/arg_readers.h"

#include <cstdint>
#include <vector>

#include "json/record.h"
#include "records/args.h"
#include "records/enums.h"
#include "records/settings_records.h"
#include "records/store_records.h"

namespace qox {
namespace {

template <class T>
std::optional<std::string> error_of(const nlohmann::json& v) {
  auto r = json::from_value<T>(v);
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

std::optional<std::string> arg_kind_error(ArgKind kind, const nlohmann::json& v) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText: return error_of<std::string>(v);
    case ArgKind::Bool:
    case ArgKind::OptBool: return error_of<bool>(v);
    // Any JSON value is acceptable here, so there is nothing to try.
    case ArgKind::OptJson: return std::nullopt;
    case ArgKind::AgentKind: return error_of<AgentKind>(v);
    case ArgKind::Provider: return error_of<Provider>(v);
    case ArgKind::U32List: return error_of<std::vector<std::uint32_t>>(v);
    case ArgKind::TextList: return error_of<std::vector<std::string>>(v);
    case ArgKind::Message: return error_of<Message>(v);
    case ArgKind::Request: return error_of<Request>(v);
    case ArgKind::Favorite: return error_of<Favorite>(v);
    case ArgKind::Config: return error_of<Config>(v);
    case ArgKind::ChatNoteList: return error_of<std::vector<ChatNote>>(v);
    case ArgKind::FavoriteStepList: return error_of<std::vector<FavoriteStep>>(v);
    case ArgKind::ProcessView: return error_of<ProcessView>(v);
  }
  // Reached only when the kind holds a value that no case lists; it then counts as no error.
  return std::nullopt;
}

}  // namespace qox
