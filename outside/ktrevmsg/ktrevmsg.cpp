// The event message file. Readers of the event log here show the records'
// insertion strings and data themselves, so the file carries no message
// table; it exists because the event source's "EventMessageFile" names it.
namespace {
[[maybe_unused]] constexpr char kMessageFile[] = "ktrevmsg";
}
