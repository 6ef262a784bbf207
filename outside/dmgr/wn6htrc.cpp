// Stand-in for the document manager's trace library. The monitor only loads
// it (its presence is part of the document manager being installed) and
// calls nothing in it, so it exports nothing.
namespace {
[[maybe_unused]] constexpr char kLibrary[] = "WN6HTRC";
}
