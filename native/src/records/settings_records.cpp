/*
 * Describes the server panel settings and the WhatsApp settings for JSON, and decides which keys a
 * file may lack. WhatsappConfig nests AssistantSettings under "qox".
 */
#include "records/settings_records.h"

namespace qox {

using namespace json;

// With all five fields defaulted, an empty object reads as an unconfigured server.
const RecordDesc<Config>& json_record(Tag<Config>) {
  static const auto desc = record<Config>("Config",
      defaulted<&Config::ssh>("ssh"),
      defaulted<&Config::services>("services"),
      defaulted<&Config::deploy_dir>("deploy_dir"),
      defaulted<&Config::deploy_cmd>("deploy_cmd"),
      defaulted<&Config::watch>("watch"));
  return desc;
}

const RecordDesc<AssistantSettings>& json_record(Tag<AssistantSettings>) {
  // Inside a present object an absent "mode" is empty, unlike the record's
  // own default.
  static const auto desc = record<AssistantSettings>("Qox",
      defaulted<&AssistantSettings::on>("on"),
      defaulted<&AssistantSettings::who>("who"),
      defaulted<&AssistantSettings::mode>("mode", std::string()));
  return desc;
}

// A file of {"enabled":true} gives the assistant mode "write", but {"enabled":true,"qox":{}} gives
// mode "", since the object is then present.
const RecordDesc<WhatsappConfig>& json_record(Tag<WhatsappConfig>) {
  static const auto desc = record_named<WhatsappConfig>("struct Saved", "struct Saved with 2 elements",
      required<&WhatsappConfig::enabled>("enabled"),
      defaulted<&WhatsappConfig::qox>("qox"));
  return desc;
}

}  // namespace qox
