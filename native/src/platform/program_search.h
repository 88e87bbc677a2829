#pragma once
// Finding an outside program the way a shell would, plus the per-user
// folders where npm and installers put programs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qox {

/// Whether the path names a regular file this program may execute.
bool is_executable_file(const std::filesystem::path& path);

/// The first "<folder>/<name>" that is an executable regular file, for each
/// folder of `path_var` (":"-separated; empty parts skipped).
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_var);

/// The prefix npm installs global packages under when ~/.npmrc sets one
/// ("prefix=~/.npm-packages", as `npm config get prefix` reports it):
/// "~" and "${VAR}" expanded; nothing when unset or not absolute.
std::optional<std::filesystem::path> npm_config_prefix(const std::filesystem::path& home);

/// The folders nvm may live in, in the order nvm itself picks one: $NVM_DIR,
/// $XDG_CONFIG_HOME/nvm, ~/.nvm (only absolute ones).
std::vector<std::filesystem::path> nvm_dirs(const std::filesystem::path& home);

/// The bin folder of nvm's default Node.js (NVM/alias/default, followed
/// through other aliases such as "lts/*", naming the newest installed
/// version it begins: "20" → NVM/versions/node/v20.11.1/bin), from the first
/// of `nvm_dirs` that names one.
std::optional<std::filesystem::path> nvm_default_bin(const std::filesystem::path& home);

/// The per-user folders where npm and installers put programs, searched
/// after PATH for every agent program (a desktop launch has none of them on
/// PATH): ~/.local/bin, ~/.npm-global/bin, the bin of the prefix ~/.npmrc
/// sets, the npm prefix under $XDG_DATA_HOME (~/.local/share/npm/bin), the
/// bin of nvm's default Node.js, ~/.volta/bin; those that cannot be named
/// (no profile or data folder, no such setting) are left out.
std::vector<std::filesystem::path> user_program_dirs(const std::optional<std::filesystem::path>& home,
                                                     const std::optional<std::filesystem::path>& data_home);

/// The first "<folder>/<name>" of `user_program_dirs` that is an executable
/// regular file.
std::optional<std::filesystem::path> find_in_user_dirs(const std::string& name,
                                                       const std::optional<std::filesystem::path>& home,
                                                       const std::optional<std::filesystem::path>& data_home);

/// An agent program by name: PATH, then `user_program_dirs` of this
/// profile.
std::optional<std::filesystem::path> find_agent_program(const std::string& name);

/// The search path a child gets, when it differs from `path_var`: a program
/// found outside PATH (`program`, absolute, in one of `user_program_dirs` or
/// below the profile) gets its own folder ahead, and with it, or with
/// `runtime` (a person's command, which may well run npm), the folder where
/// Node.js was found when `path_var` has none. A desktop launch has no nvm,
/// volta or npm prefix on PATH: a node script found there ("#!/usr/bin/env
/// node") would not start, nor "npm run dev".
std::optional<std::string> found_program_path(const std::string& program, bool runtime, const std::string& path_var,
                                              const std::optional<std::filesystem::path>& home,
                                              const std::optional<std::filesystem::path>& data_home);

}  // namespace qox
