#pragma once
// What the person's "always" on a shell command remembers for the rest of a
// chat (the command's kind), and which later lines such a kind covers. Pure
// functions of the command text, beside the read-only rule (classifier.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/classifier.h"

namespace qox::session {

/// The distinct kinds of the line's sub-commands that are not read-only
/// filters, in first-seen order (a kind is the program and its verb, with a
/// third word where that word picks what runs: "kubectl config view", "helm
/// get values", "python3 manage.py migrate", "poetry run pytest"; the
/// sub-verbs of a group, up to four words: "gh pr close", "pip cache purge",
/// "gcloud compute instances delete"; "ls" and "pytest" alone, whose words
/// are paths). What a line fetches, starts, removes or runs is part of its
/// kind: every target of make, the packages an installing verb fetches, the
/// image pulled, the chart installed, the repository cloned, the script of
/// "npm run", the task of rake or invoke, the archive "tar xf" extracts, the
/// operands of a verb that changes what they name ("git restore src/a.c",
/// "kubectl delete pod web"), and every word of a program whose words have
/// no known role. A setting verb ("git config", "aws configure set") has a
/// kind only for a key of plain values (names, e-mails, regions, formats),
/// never for one whose value runs, is a credential or a context, and a verb
/// that switches where later calls go ("docker context use") has none.
/// None also when the line does not parse, when a kind word is not plain, when
/// options off the kind's list hide which words are its operands, or when a
/// sub-command is destructive, writes to a destination it is given, or runs
/// another command (rm, find -delete, cp, mv, ln, rsync, tee, sudo, env,
/// xargs, sh, docker run, npx...) or has a sub-verb that reaches a host,
/// opens a shell or removes ("gcloud compute ssh", "git rm"), which a
/// remembered kind must never cover.
std::optional<std::vector<std::string>> command_kinds(std::string_view line);

/// What a kind remembered by "always" may cover in a later line, and what
/// the permission code still has to check: the line's kind, the words that
/// must stay inside the turn's edit folders (names and option values by
/// their role, and the operands that are part of the kind), and the files
/// the program reads by its grammar (a listed archive, a test file), each of
/// which must be there, inside them.
struct RememberedLine {
  std::vector<std::string> kinds;
  Words paths;
  Words files;
};

/// None when "always" can never cover the line: it does not parse, expands
/// (a "$", a glob, a "~", a leading "@"), redirects, chains or pipes (one
/// sub-command only), runs a program that is never remembered (see
/// command_kinds; also ssh, curl, flock, unshare, busybox, perf, kubectl
/// cp/run/debug/attach, docker cp/create/build, git bisect run, and "X exec
/// Y" / "X run Y" when Y is one of them...), names a URL or a file scheme,
/// carries an option that is on neither the read-only rule's list for that
/// program and verb nor the short list of its kind (each read by the
/// program's own grammar: make's -j takes a number only), or has a word
/// past the kind to which the program's table gives no role (a host
/// "git@h:r", a refspec "+main", a version "pkg@1", an assignment "CC=x", a
/// first part naming a host "evil.example/x"). The words of a kind without
/// a table are part of its kind. A file or folder of a word's name gives it
/// no role.
std::optional<RememberedLine> remembered_line(std::string_view line);

}  // namespace qox::session
