/*
 * Turns a WhatsApp message into a request for this PC and builds the Portuguese texts sent back.
 * find_request extracts what was asked around the word qox, and classify_request sorts it into a
 * fixed command, an agent to run or a free question. For a question, choose_assistant settles who
 * answers and ask_message packs the prompt, context and permissions. Commands and names are
 * compared with the folded words that message_words yields, so both sides of a comparison must be
 * folded. Nothing is remembered between calls.
 */
#include "whatsapp/assistant.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "session/session.h"
#include "session/text.h"
#include "text/text.h"

namespace qox::wa {
namespace {

// Decides where words begin and end. ASCII is settled by hand, with 0x20 folding capitals onto
// small letters; beyond it ICU accepts letters and the three number categories. Underscores,
// punctuation and emoji therefore separate words.
bool is_word_cp(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  const UChar32 c = static_cast<UChar32>(cp);
  if (u_isalpha(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The code point at `i` (invalid bytes count as U+FFFD); `i` moves past it.
char32_t code_point_at(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  const auto c = static_cast<unsigned char>(text[i]);
  // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. For "é" (C3
  // A9) the length is 2, and the value is 0x03 shifted left by 6, plus 0x29, giving 0xE9.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || start + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[start + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the bad lead byte is skipped, so a valid character right after a broken sequence is
      // still read. It also guarantees progress for the loops that call this.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = start + len;
  return cp;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Only `a` is lowered, so `b` must already be in lower case.
bool ascii_eq_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != b[i]) return false;
  }
  return true;
}

// Digits are left out, unlike in is_word_cp, so "PC 2024" has two letters.
std::size_t letters_of(const std::vector<std::string>& words) {
  std::size_t n = 0;
  for (const auto& w : words) {
    std::size_t i = 0;
    while (i < w.size()) {
      const char32_t cp = code_point_at(w, i);
      if (cp < 0x80 ? ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') : u_isalpha(static_cast<UChar32>(cp))) ++n;
    }
  }
  return n;
}

// Trimming comes before the search, so leading blank lines do not produce an empty result.
std::string first_line_of(std::string_view text) {
  const std::string t = trim_text(text);
  const auto nl = t.find('\n');
  return trim_text(nl == std::string::npos ? std::string_view(t) : std::string_view(t).substr(0, nl));
}

constexpr std::string_view kAskIntro =
    "A pessoa escreveu isto pelo WhatsApp dela, de longe do PC, para o Qox Util (ela te chama de Qox). Responda curto "
    "e em texto simples, como numa mensagem de WhatsApp: sem tabelas e sem blocos de código longos. Ninguém pode "
    "responder perguntas nem aprovar nada agora: se faltar algo que só ela sabe, diga o que falta em vez de perguntar "
    "com opções.";

constexpr std::string_view kDelegationHint =
    "\n\n[Qox Util: para passar trabalho a outro assistente daqui, termine a resposta com o bloco de código delegar, "
    "como está nas suas instruções. É o único caminho e funciona sem aprovação de ninguém: não procure o programa do "
    "outro assistente nem tente rodar comandos para isso.]";

}  // namespace

// Finds the next run of word characters from `pos` on. When a separator ends the word, `pos` is
// already past it: in "oi, qox" the first call yields "oi" and leaves `pos` at 3. The word is a
// view into `text`, which must outlive it.
bool next_word(std::string_view text, std::size_t& pos, std::string_view& word) {
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const bool in = is_word_cp(code_point_at(text, pos));
    if (in && start == std::string_view::npos) start = at;
    if (!in && start != std::string_view::npos) {
      word = text.substr(start, at - start);
      return true;
    }
  }
  if (start == std::string_view::npos) return false;
  word = text.substr(start);
  return true;
}

// The words are copied because the views point into `folded`, which dies on return.
std::vector<std::string> message_words(std::string_view text) {
  const std::string folded = fold_text(text);
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::string_view w;
  while (next_word(folded, pos, w)) out.emplace_back(w);
  return out;
}

// Strips marks from both ends, with blanks trimmed only before and after. A blank between marks
// stops the stripping, so "- - oi" becomes "- oi".
std::string trim_punctuation(std::string_view text) {
  std::string t = trim_text(text);
  // Returns the length in bytes of the mark found, 0 for none, so the result both drives the loop
  // and says how much to erase. The long dash needs its own test because it takes several bytes.
  auto mark_at_start = [&](const std::string& s) -> std::size_t {
    if (s.empty()) return 0;
    if (std::string_view("!,-.:;@").find(s.front()) != std::string_view::npos) return 1;
    if (s.starts_with("—")) return std::string_view("—").size();
    return 0;
  };
  auto mark_at_end = [&](const std::string& s) -> std::size_t {
    if (s.empty()) return 0;
    if (std::string_view("!,-.:;@").find(s.back()) != std::string_view::npos) return 1;
    if (s.ends_with("—")) return std::string_view("—").size();
    return 0;
  };
  while (const std::size_t n = mark_at_start(t)) t.erase(0, n);
  while (const std::size_t n = mark_at_end(t)) t.erase(t.size() - n);
  return trim_text(t);
}

// The phrase must appear as consecutive whole words, so "site" is not found in "sites". A phrase
// without words matches nothing, which keeps an agent or project with an empty name from being
// picked.
bool contains_phrase(const std::vector<std::string>& haystack, std::string_view phrase) {
  const auto words = message_words(phrase);
  if (words.empty() || words.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), words.begin(), words.end()) != haystack.end();
}

// The prefix covers forms such as "delega", "delegar" and "delegue" at once.
bool asks_to_delegate(std::string_view text) {
  for (const auto& w : message_words(text)) {
    if (w == "orquestra") return true;
    if (w.starts_with("deleg") && char_count(w) >= 5) return true;
  }
  return false;
}

// Naming `kind` itself does not count; only a different assistant does.
bool mentions_other_agent(AgentKind kind, std::string_view text) {
  for (const auto& w : message_words(text)) {
    const auto named = agent_kind_from_word(w);
    if (named && *named != kind) return true;
  }
  return false;
}

std::optional<std::string> find_request(std::string_view text) {
  const std::string t = trim_text(text);
  // clip_reply_text opens its replies with the first of these marks. Without this test, the "Qox"
  // inside such a reply would be taken below for a new request.
  for (const std::string_view own : {"> ⚡ Qox", "*Qox:*", "*Qox ·"})
    if (t.starts_with(own)) return std::nullopt;

  std::size_t i = 0;
  char32_t before_cp = 0;  // 0: the start of the text
  while (i < t.size()) {
    const std::size_t at = i;
    // The name must stand as a word of its own, in either case: "qoxinha" fails the test after it,
    // and a letter or digit just before it fails this one. The search then goes on to later
    // occurrences.
    if (at + 3 <= t.size() && ascii_eq_nocase(std::string_view(t).substr(at, 3), "qox") &&
        (before_cp == 0 || !is_word_cp(before_cp))) {
      // code_point_at advances its index, so it gets a copy and `i` still points at the candidate
      // if the test fails.
      std::size_t after_at = at + 3;
      const bool end_ok = after_at >= t.size() || !is_word_cp(code_point_at(t, after_at));
      if (end_ok) {
        const std::string before = trim_punctuation(std::string_view(t).substr(0, at));
        const std::string after = trim_punctuation(std::string_view(t).substr(at + 3));
        const std::string folded = fold_text(before);
        // A greeting before the name is dropped, so "opa, Qox, status" gives "status". Other text
        // is joined: "me lembra, Qox, às 19:30" gives "me lembra às 19:30". The name alone gives
        // an empty string, which differs from nothing: the message was addressed here but asks for
        // no specific thing.
        if (before.empty() || is_one_of(folded, {"e ai", "ola", "hey", "opa"})) return after;
        return after.empty() ? before : before + " " + after;
      }
    }
    before_cp = code_point_at(t, i);
  }
  return std::nullopt;
}

// Tests run from the narrowest form to the widest, and what fits none becomes a question for an
// assistant. An empty request gets the same default intent as "ajuda".
AssistantIntent classify_request(std::string_view request, const std::vector<Agent>& agents) {
  const auto words = message_words(request);
  const std::size_t n = words.size();
  AssistantIntent out;
  if (n == 0) return out;
  const std::string& w = words.front();
  if (n == 1 && is_one_of(w, {"help", "ajuda", "comandos"})) return out;
  if (n == 1 && w == "status") {
    out.kind = AssistantIntent::Kind::status;
    return out;
  }
  // Yes and no words count only when they are the whole request. "para" alone is a refusal, but
  // "para o site novo, escreva um texto" must reach an assistant.
  if (n == 1 && is_one_of(w, {"sim", "pode", "continuar", "continua", "segue", "ok"})) {
    out.kind = AssistantIntent::Kind::answer;
    out.yes = true;
    return out;
  }
  if (n == 1 && is_one_of(w, {"nao", "para", "parar", "cancela"})) {
    out.kind = AssistantIntent::Kind::answer;
    return out;
  }
  const bool transcription = std::any_of(words.begin(), words.end(), [](const std::string& x) { return x.starts_with("transcri"); });
  // The limit of six words keeps longer sentences that merely mention a transcription as
  // questions; "prepara a transcrição" has three.
  if (n < 7 && transcription &&
      is_one_of(w, {"prepara", "prepare", "preparar", "ativa", "ativar", "ative", "baixa", "baixar", "baixe", "liga",
                    "ligar", "ligue", "instala", "instalar", "instale"})) {
    out.kind = AssistantIntent::Kind::prepare_transcription;
    return out;
  }
  if (is_one_of(w, {"rodar", "roda", "rode", "executa", "executar"})) {
    const Agent* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& a : agents) {
      if (!contains_phrase(words, a.name)) continue;
      const std::size_t len = char_count(a.name);
      // The longest matching name wins. With agents "Site" and "Site Novo", "rodar site novo"
      // contains both, and 9 characters beat 4. On equal length the earlier agent stays.
      if (!best || len > best_len) {
        best = &a;
        best_len = len;
      }
    }
    // When no agent is named, control falls through to a question, so "roda os testes" still goes
    // to an assistant.
    if (best) {
      out.kind = AssistantIntent::Kind::run_agent;
      out.agent_id = best->id;
      out.agent_name = best->name;
      return out;
    }
  }
  out.kind = AssistantIntent::Kind::ask;
  return out;
}

const std::string_view kAssistantHelp =
    "Escreva aqui, para você mesmo, uma mensagem com a palavra Qox e o que quer.\n\n"
    "• *Qox, <pedido>*: um assistente faz neste PC e responde aqui. Cite o nome de um projeto para ele trabalhar na "
    "pasta dele, e comece com claude, codex, antigravity ou kilo para escolher quem.\n"
    "• *Qox status*: o que está rodando agora.\n"
    "• *Qox prepara a transcrição*: baixa, uma vez, o que transcreve áudios neste PC.\n"
    "• *Qox rodar <agente>*: roda um agente pelo nome.\n"
    "• *Qox sim* / *Qox não*: responde a um agente que parou esperando você, ou liga (ou descarta) um agente que um "
    "assistente montou.\n"
    "• *Qox, me lembra às 19:30 de <algo>*: um lembrete que chega aqui na hora.\n\n"
    "Daqui ninguém ganha acesso total: o assistente lê ou edita dentro da pasta, como você deixou nos Ajustes.";

// The limit counts characters of the answer alone; the heading and the continuation note come on
// top of it.
std::string clip_reply_text(std::string_view text) {
  std::string t = trim_text(text);
  if (char_count(t) > 3500) t = first_chars(t, 3500) + "\n\n(continua na conversa, no Qox Util)";
  return "> ⚡ Qox:\n\n" + t;
}

// With a single assistant, `waiting` only switches the remark on; with more its number is shown,
// so 3 and 1 give "3 assistentes respondendo (1 esperando...)". The agent lists are added
// independently of that count.
std::string status_reply(std::uint64_t answering, std::uint64_t waiting, const std::vector<std::string>& live_agents,
                         const std::vector<std::string>& asking_agents) {
  auto join = [](const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
  };
  std::string out;
  if (answering == 0) {
    out = "Nenhum assistente respondendo agora.";
  } else if (answering == 1) {
    out = std::string("1 assistente respondendo") +
          (waiting ? " (esperando uma permissão sua, na tela do PC)" : "") + ".";
  } else {
    out = std::to_string(answering) + " assistentes respondendo" +
          (waiting ? " (" + std::to_string(waiting) + " esperando uma permissão sua, na tela do PC)" : std::string()) +
          ".";
  }
  if (!live_agents.empty()) out += "\nAgentes rodando: " + join(live_agents) + ".";
  if (!asking_agents.empty())
    out += "\nEsperando você: " + join(asking_agents) + ". Responda *Qox sim* ou *Qox não*.";
  return out;
}

// An assistant is chosen only by the first word; a name further on stays part of the request, and
// `who` answers. The chosen name is removed from the text, which may leave it empty.
AskTarget choose_assistant(std::string_view request, AgentKind who) {
  const auto words = message_words(request);
  std::optional<AgentKind> named;
  if (!words.empty()) {
    const std::string& w = words.front();
    if (w == "claude") named = AgentKind::claude;
    else if (w == "codex") named = AgentKind::codex;
    else if (w == "antigravity" || w == "gemini") named = AgentKind::antigravity;
    else if (w == "kilo" || w == "kilocode") named = AgentKind::kilo;
  }
  const std::string t = trim_text(request);
  if (!named) return {who, t};
  // Drops everything up to the first blank, ":" or ",".
  std::size_t i = 0, cut = t.size();
  while (i < t.size()) {
    const std::size_t at = i;
    const char32_t cp = code_point_at(t, i);
    if (cp == ':' || cp == ',' || is_white_space(cp)) {
      cut = at;
      break;
    }
  }
  // The rest still begins with its separator. For "kilo : testa" the cut falls on the blank, the
  // trim leaves ": testa", and the loop below drops the colon.
  std::string rest = trim_text(std::string_view(t).substr(cut));
  std::size_t lead = 0;
  while (lead < rest.size() && (rest[lead] == ':' || rest[lead] == ',')) ++lead;
  return {*named, trim_text(std::string_view(rest).substr(lead))};
}

// `request_words` must come from message_words, since the titles are folded the same way before
// comparing. As with agents, the longest title wins and the first one is kept on a tie.
std::optional<ProjectCandidate> find_project_folder(const std::vector<ProjectCandidate>& candidates,
                                                    const std::vector<std::string>& request_words) {
  const ProjectCandidate* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& c : candidates) {
    // Titles with two letters or fewer are passed over, because such short words turn up in
    // ordinary sentences and would pick a folder by accident.
    if (letters_of(message_words(c.title)) <= 2 || !contains_phrase(request_words, c.title)) continue;
    const std::size_t len = char_count(c.title);
    if (!best || len > best_len) {
      best = &c;
      best_len = len;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// `write` only changes what the assistant is told, not what it may do, so it has to agree with the
// permissions set in ask_message.
std::string ask_context(bool write, const std::vector<std::string>& extra_folders) {
  std::string folders;
  for (const auto& f : extra_folders) folders += (folders.empty() ? "" : ", ") + f;
  return std::string(kAskIntro) + " " + std::string(delegation_rule) +
         " Além da pasta atual, você alcança estas pastas da pessoa: " + folders + ". Nelas você pode ler" +
         (write ? ", criar e editar" : "") +
         " arquivos, com as ferramentas de arquivo (ler, procurar, escrever, editar). Comandos de terminal não estão "
         "disponíveis daqui: não tente usá-los, nem para listar ou criar arquivos.";
}

// The hint is added only when the prompt names another assistant or speaks of delegating; other
// prompts pass unchanged.
std::string ask_prompt(AgentKind kind, const std::string& prompt) {
  if (mentions_other_agent(kind, prompt) || asks_to_delegate(prompt)) return prompt + std::string(kDelegationHint);
  return prompt;
}

Message ask_message(AgentKind kind, const std::string& folder, const std::vector<std::string>& extra_folders,
                    const std::string& prompt, bool write) {
  Message m;
  m.provider = kind;
  m.cwd = folder;
  m.add_dirs = extra_folders;
  // agy cannot keep the files that configure or start programs from its
  // edits: a request only lets it read.
  const bool edits = write && kind != AgentKind::antigravity;
  // Takes `edits` rather than `write`, so that Antigravity is not told it may create files while
  // its mode is "read".
  m.context = ask_context(edits, extra_folders);
  m.text = ask_prompt(kind, prompt);
  // A request from the phone never runs a command, whichever assistant takes it.
  m.policy.no_shell = true;
  // Claude's edit rights are spelled out in the policy, while the others get them through the mode
  // alone. `write` can be used directly here because `edits` differs from it only for Antigravity.
  if (kind == AgentKind::claude) {
    m.mode = "manual";
    m.policy.allow_edits = write;
    m.policy.deny_all = !write;
    m.policy.allowed_tools = {"mcp__qox-whatsapp__", "WebSearch", "WebFetch"};
    // These are the same folders that the message carries in cwd and add_dirs, so a change to one
    // set must be made in the other.
    m.policy.edit_folders = {folder};
    m.policy.edit_folders.insert(m.policy.edit_folders.end(), extra_folders.begin(), extra_folders.end());
    m.policy.unattended = true;
  } else {
    m.mode = edits ? "write" : "read";
  }
  return m;
}

std::string read_only_caveat(AgentKind kind) {
  if (kind == AgentKind::antigravity)
    return "(O Antigravity não edita arquivos neste modo, mas roda os comandos que você liberou nas configurações "
           "do agy: daqui não dá para prometer que ele não rode comandos.)";
  return {};
}

std::string unwritten_note(AgentKind kind, const std::string& folder, const std::vector<UnwrittenFile>& refused,
                           bool read_only) {
  auto names_of = [&] {
    std::string names;
    for (const auto& u : refused) {
      std::string name = u.file;
      // The slash keeps the match to whole folder names: with folder "/home/a", "/home/a/x.txt"
      // shortens to "x.txt", but "/home/ab/x.txt" stays whole.
      if (!folder.empty() && name.starts_with(folder + "/")) name = name.substr(folder.size() + 1);
      if (!names.empty()) names += "; ";
      names += name;
      if (!u.reason.empty()) names += " (" + u.reason + ")";
    }
    return names;
  };
  // A read-only run gets its note even when nothing was refused, since the answer may still claim
  // to have changed files. Otherwise an empty list gives no note at all.
  if (read_only)
    return "(O " + std::string(agent_short_name(kind)) +
           " só pôde ler daqui: nenhum arquivo foi criado nem editado, mesmo que a resposta diga outra coisa" +
           (refused.empty() ? std::string() : ". Não foram escritos: " + names_of()) + ".)";
  if (refused.empty()) return {};
  return "(O Qox Util não deixou gravar, por regra: " + names_of() + ". Esses arquivos não foram escritos.)";
}

// An answer of blanks only counts as none. On an error, whatever was already answered is kept and
// followed by the error's first line, so partial work still reaches the person.
std::string ask_reply(AgentKind kind, const std::string& answer, const std::optional<std::string>& error) {
  const bool kept = !trim_text(answer).empty();
  if (!error) {
    if (kept) return answer;
    return "o " + std::string(agent_short_name(kind)) + " terminou sem dizer nada. Veja a conversa no Qox Util.";
  }
  return (kept ? answer + "\n\n" : std::string()) + "não consegui terminar: " + first_line_of(*error);
}

}  // namespace qox::wa
