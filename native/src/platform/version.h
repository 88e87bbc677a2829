#pragma once

namespace qox {
/// The program's version, shown in the log, the tool server and the updater.
inline constexpr const char* kVersion = "0.2.31";
/// The product name as the person sees it.
inline constexpr const char* kProductName = "Qox Util";
/// The application identifier that names the data folder.
inline constexpr const char* kIdentifier = "zud.iruvoro.rozazov";
/// The former identifier, whose sibling folder may still hold store.json.
inline constexpr const char* kFormerIdentifier = "dev.malvorin.app";
}  // namespace qox
