/*
 * Ties the structs saved as remote access, push and account data to their JSON keys. The Tag
 * argument picks the json_record overload, which builds its field table in a local static on the
 * first call and returns the same reference afterwards. C++ runs that initialisation once even
 * with several threads. Root tables reach the others through their vectors: RemoteSettings holds
 * Device, PushFile holds Sub, and AccountsFile holds Account, which holds Project. Renaming a key
 * string changes the stored format.
 */
#include "records/remote_records.h"

namespace qox {

using namespace json;

const RecordDesc<Device>& json_record(Tag<Device>) {
  // The member cannot be called public, a C++ keyword, so only the string carries the stored key.
  static const auto desc = record<Device>("Device",
      required<&Device::id>("id"),
      required<&Device::name>("name"),
      required<&Device::public_key>("public"),
      required<&Device::paired_at>("paired_at"),
      defaulted<&Device::last_seen>("last_seen"));
  return desc;
}

const RecordDesc<RemoteSettings>& json_record(Tag<RemoteSettings>) {
  // The element count is literal text, so adding or removing a field means editing it by hand.
  static const auto desc = record_named<RemoteSettings>("struct Saved", "struct Saved with 5 elements",
      defaulted<&RemoteSettings::enabled>("enabled"),
      defaulted<&RemoteSettings::relay>("relay"),
      defaulted<&RemoteSettings::secret>("secret"),
      defaulted<&RemoteSettings::key>("key"),
      defaulted<&RemoteSettings::devices>("devices"));
  return desc;
}

const RecordDesc<Sub>& json_record(Tag<Sub>) {
  // An empty device leaves its key out, and reading that back gives the empty string again.
  static const auto desc = record<Sub>("Sub",
      required<&Sub::endpoint>("endpoint"),
      required<&Sub::p256dh>("p256dh"),
      required<&Sub::auth>("auth"),
      defaulted<&Sub::name>("name"),
      defaulted<&Sub::device>("device").omit_if_empty());
  return desc;
}

const RecordDesc<PushFile>& json_record(Tag<PushFile>) {
  static const auto desc = record_named<PushFile>("struct Saved", "struct Saved with 2 elements",
      defaulted<&PushFile::key>("key"),
      defaulted<&PushFile::devices>("devices"));
  return desc;
}

const RecordDesc<Project>& json_record(Tag<Project>) {
  static const auto desc = record<Project>("Project",
      required<&Project::name>("name"),
      required<&Project::id>("id"),
      defaulted<&Project::team>("team"),
      defaulted<&Project::team_name>("team_name"));
  return desc;
}

const RecordDesc<Account>& json_record(Tag<Account>) {
  static const auto desc = record<Account>("Account",
      required<&Account::id>("id"),
      required<&Account::kind>("kind"),
      required<&Account::label>("label"),
      defaulted<&Account::who>("who"),
      required<&Account::added>("added"),
      defaulted<&Account::refreshed>("refreshed"),
      defaulted<&Account::projects>("projects"));
  return desc;
}

const RecordDesc<AccountsFile>& json_record(Tag<AccountsFile>) {
  static const auto desc = record_named<AccountsFile>("struct Saved", "struct Saved with 1 element",
      defaulted<&AccountsFile::accounts>("accounts"));
  return desc;
}

}  // namespace qox
