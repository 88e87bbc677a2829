/*
 * Lays out command answers and event payloads as JSON objects, one field table per struct. The Tag
 * argument selects the overload, a local static builds its table on the first call, and later
 * calls return that same object. Members held in std::optional are listed with optional and the
 * others with required, so changing a member's type in that respect means changing its line here
 * too. Larger answers nest smaller ones, as ProcessSnapshot does with ProcessEntry and
 * WhatsappState with four other records. The key strings are the contract with the reader; the C++
 * member names are free to differ.
 */
#include "records/results.h"

namespace qox {

using namespace json;

// The key "protected" is a C++ keyword, hence the member name is_protected. The four optional
// fields are project, cwd, tag and service: there "no value" stays distinct from an empty string,
// which a plain string member could not express.
const RecordDesc<ProcessEntry>& json_record(Tag<ProcessEntry>) {
  static const auto desc = record<ProcessEntry>("ProcessEntry",
      required<&ProcessEntry::root>("root"),
      required<&ProcessEntry::pid>("pid"),
      required<&ProcessEntry::name>("name"),
      required<&ProcessEntry::category>("category"),
      required<&ProcessEntry::ports>("ports"),
      optional<&ProcessEntry::project>("project"),
      required<&ProcessEntry::cmd>("cmd"),
      required<&ProcessEntry::command>("command"),
      optional<&ProcessEntry::cwd>("cwd"),
      required<&ProcessEntry::started>("started"),
      required<&ProcessEntry::mem_mb>("mem_mb"),
      required<&ProcessEntry::uptime>("uptime"),
      required<&ProcessEntry::procs>("procs"),
      required<&ProcessEntry::is_protected>("protected"),
      optional<&ProcessEntry::tag>("tag"),
      optional<&ProcessEntry::service>("service"));
  return desc;
}

// Two revisions travel side by side, so a reader can tell a change in the history from a change
// elsewhere in the store. The history itself is not sent, only its revision and its entry count.
const RecordDesc<ProcessSnapshot>& json_record(Tag<ProcessSnapshot>) {
  static const auto desc = record<ProcessSnapshot>("ProcessSnapshot",
      required<&ProcessSnapshot::entries>("entries"),
      required<&ProcessSnapshot::rev>("rev"),
      required<&ProcessSnapshot::history_rev>("history_rev"),
      required<&ProcessSnapshot::history_count>("history_count"));
  return desc;
}

// Both strings are required because the absence of an offer is expressed one level up, by an empty
// UpdateStatus::available, and not by a blank version.
const RecordDesc<UpdateOffer>& json_record(Tag<UpdateOffer>) {
  static const auto desc = record<UpdateOffer>("UpdateOffer",
      required<&UpdateOffer::version>("version"),
      required<&UpdateOffer::notes>("notes"));
  return desc;
}

// An empty available says that no offer is held, while error is a plain string that is present
// even when blank. A reader has to look at both to tell "nothing new" from a check that failed.
const RecordDesc<UpdateStatus>& json_record(Tag<UpdateStatus>) {
  static const auto desc = record<UpdateStatus>("UpdateStatus",
      required<&UpdateStatus::current>("current"),
      optional<&UpdateStatus::available>("available"),
      required<&UpdateStatus::checked_at>("checked_at"),
      required<&UpdateStatus::error>("error"));
  return desc;
}

// The elements of windows and samples are records with tables of their own, so their inner keys
// are changed there and not here.
const RecordDesc<LimitsReport>& json_record(Tag<LimitsReport>) {
  static const auto desc = record<LimitsReport>("LimitsReport",
      required<&LimitsReport::provider>("provider"),
      required<&LimitsReport::plan>("plan"),
      required<&LimitsReport::windows>("windows"),
      required<&LimitsReport::seen_at>("seen_at"),
      required<&LimitsReport::samples>("samples"));
  return desc;
}

// Here projects is a number, whereas the stored Account has a list under the same key. With six
// projects, projects is 6 and sample holds the first four names, so the length of sample must not
// be taken for the total.
const RecordDesc<AccountView>& json_record(Tag<AccountView>) {
  static const auto desc = record<AccountView>("AccountView",
      required<&AccountView::id>("id"),
      required<&AccountView::kind>("kind"),
      required<&AccountView::label>("label"),
      required<&AccountView::who>("who"),
      required<&AccountView::projects>("projects"),
      required<&AccountView::refreshed>("refreshed"),
      required<&AccountView::sample>("sample"));
  return desc;
}

const RecordDesc<MemoryView>& json_record(Tag<MemoryView>) {
  static const auto desc = record<MemoryView>("MemoryView",
      required<&MemoryView::entries>("entries"),
      required<&MemoryView::notes>("notes"),
      required<&MemoryView::off>("off"));
  return desc;
}

// Repeats the stored Device without its public_key and adds connected, which is not part of the
// saved record. A field added to Device does not appear here until it is listed by hand.
const RecordDesc<DeviceView>& json_record(Tag<DeviceView>) {
  static const auto desc = record<DeviceView>("DeviceView",
      required<&DeviceView::id>("id"),
      required<&DeviceView::name>("name"),
      required<&DeviceView::paired_at>("paired_at"),
      required<&DeviceView::last_seen>("last_seen"),
      required<&DeviceView::connected>("connected"));
  return desc;
}

// Of the stored RemoteSettings only enabled and relay are carried over, and devices become
// DeviceView. The relay secret and the private key have no member in this struct, so this table
// cannot write them; keep it that way when adding fields.
const RecordDesc<RemoteStatus>& json_record(Tag<RemoteStatus>) {
  static const auto desc = record<RemoteStatus>("RemoteStatus",
      required<&RemoteStatus::enabled>("enabled"),
      required<&RemoteStatus::relay>("relay"),
      required<&RemoteStatus::online>("online"),
      required<&RemoteStatus::devices>("devices"));
  return desc;
}

// The key "group" is a boolean here but a string in ModelOption, so readers cannot share one type
// for it.
const RecordDesc<PendingApproval>& json_record(Tag<PendingApproval>) {
  static const auto desc = record<PendingApproval>("PendingApproval",
      required<&PendingApproval::id>("id"),
      required<&PendingApproval::name>("name"),
      required<&PendingApproval::phone>("phone"),
      required<&PendingApproval::group>("group"),
      required<&PendingApproval::text>("text"),
      required<&PendingApproval::via>("via"));
  return desc;
}

// Unlike WhatsappState::progress, this progress is a plain number: 0 does not tell whether work is
// running, which is what preparing is for.
const RecordDesc<SpeechState>& json_record(Tag<SpeechState>) {
  static const auto desc = record<SpeechState>("SpeechState",
      required<&SpeechState::ready>("ready"),
      required<&SpeechState::preparing>("preparing"),
      required<&SpeechState::progress>("progress"),
      required<&SpeechState::error>("error"),
      required<&SpeechState::ffmpeg>("ffmpeg"),
      required<&SpeechState::bytes>("bytes"));
  return desc;
}

const RecordDesc<NodeView>& json_record(Tag<NodeView>) {
  static const auto desc = record<NodeView>("NodeView",
      required<&NodeView::found>("found"),
      required<&NodeView::version>("version"),
      required<&NodeView::ok>("ok"));
  return desc;
}

// The nested pending, speech, node and qox values use their own tables. The one for qox is the
// AssistantSettings table that also serves the saved WhatsApp settings, so renaming a key there
// changes both this payload and the file. Only progress is optional, because 0 would read as a
// download that has just begun.
const RecordDesc<WhatsappState>& json_record(Tag<WhatsappState>) {
  static const auto desc = record<WhatsappState>("WhatsappState",
      required<&WhatsappState::state>("state"),
      required<&WhatsappState::name>("name"),
      required<&WhatsappState::phone>("phone"),
      required<&WhatsappState::chats>("chats"),
      required<&WhatsappState::messages>("messages"),
      required<&WhatsappState::contacts>("contacts"),
      required<&WhatsappState::oldest>("oldest"),
      required<&WhatsappState::newest>("newest"),
      optional<&WhatsappState::progress>("progress"),
      required<&WhatsappState::error>("error"),
      required<&WhatsappState::pending>("pending"),
      required<&WhatsappState::speech>("speech"),
      required<&WhatsappState::enabled>("enabled"),
      required<&WhatsappState::node>("node"),
      required<&WhatsappState::qr>("qr"),
      required<&WhatsappState::qox>("qox"));
  return desc;
}

const RecordDesc<EffortOption>& json_record(Tag<EffortOption>) {
  static const auto desc = record<EffortOption>("EffortOption",
      required<&EffortOption::id>("id"),
      required<&EffortOption::label>("label"),
      required<&EffortOption::hint>("hint"),
      required<&EffortOption::model>("model"));
  return desc;
}

// The key efforts holds the list of EffortOption records, while effort is a single string; the two
// differ by one letter and are easily swapped.
const RecordDesc<ModelOption>& json_record(Tag<ModelOption>) {
  static const auto desc = record<ModelOption>("ModelOption",
      required<&ModelOption::id>("id"),
      required<&ModelOption::label>("label"),
      required<&ModelOption::hint>("hint"),
      required<&ModelOption::group>("group"),
      required<&ModelOption::efforts>("efforts"),
      required<&ModelOption::effort>("effort"));
  return desc;
}

const RecordDesc<WatchedSite>& json_record(Tag<WatchedSite>) {
  static const auto desc = record<WatchedSite>("WatchedSite",
      required<&WatchedSite::url>("url"),
      required<&WatchedSite::up>("up"),
      required<&WatchedSite::since>("since"),
      required<&WatchedSite::checked>("checked"),
      required<&WatchedSite::fails>("fails"),
      required<&WatchedSite::error>("error"));
  return desc;
}

// The key killed is a count, while failed and ended are lists of text.
const RecordDesc<KillReport>& json_record(Tag<KillReport>) {
  static const auto desc = record<KillReport>("KillReport",
      required<&KillReport::killed>("killed"),
      required<&KillReport::failed>("failed"),
      required<&KillReport::ended>("ended"));
  return desc;
}

const RecordDesc<AgentStatus>& json_record(Tag<AgentStatus>) {
  static const auto desc = record<AgentStatus>("AgentStatus",
      required<&AgentStatus::found>("found"),
      required<&AgentStatus::logged_in>("logged_in"),
      required<&AgentStatus::path>("path"));
  return desc;
}

const RecordDesc<MediaScan>& json_record(Tag<MediaScan>) {
  static const auto desc = record<MediaScan>("MediaScan",
      required<&MediaScan::folder>("folder"),
      required<&MediaScan::audios>("audios"),
      required<&MediaScan::videos>("videos"),
      required<&MediaScan::bytes>("bytes"));
  return desc;
}

}  // namespace qox
