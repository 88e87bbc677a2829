// The messaging assistant's rules: words, where "Qox" is, what a request
// asks for, the replies' texts, and the turn a request gets.
#include <gtest/gtest.h>

#include "whatsapp/assistant.h"

namespace qox::wa {
namespace {

using Words = std::vector<std::string>;

TEST(AssistantWords, SplitsFoldedWords) {
  // Folding lowers case and drops accents, so Ação becomes acao. The long dash, the underscore,
  // the at sign and the dot all separate words, but the ordinal mark stays inside its word, as 3º
  // shows. Text without letters or digits gives an empty list, not a list with an empty word.
  const std::vector<std::pair<std::string, Words>> rows = {
      {"Olá, QOX: roda os testes do Meet!", {"ola", "qox", "roda", "os", "testes", "do", "meet"}},
      {"  Ação—São_João 3º ", {"acao", "sao", "joao", "3º"}},
      {"e-mail@x.com 42", {"e", "mail", "x", "com", "42"}},
      {"— ... !", {}},
      {"", {}},
  };
  for (const auto& [text, words] : rows) EXPECT_EQ(message_words(text), words) << text;
}

TEST(AssistantWords, TrimsPunctuationAtTheEndsOnly) {
  // Spaces, commas, colons, dots, exclamation marks, at signs and the long dash go from both ends,
  // but a plain hyphen stops the trimming: from ", - x" only the comma and space are removed. What
  // lies between the first and last kept characters is untouched, including the comma in "olá,
  // mundo".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {" , status! ", "status"},
      {"—@: olá, mundo... ", "olá, mundo"},
      {", - x", "- x"},
      {"x - ,", "x -"},
      {"!!!", ""},
      {"a.b", "a.b"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(trim_punctuation(in), out) << in;
}

TEST(AssistantWords, PhrasesDelegationAndOtherAgents) {
  const Words hay = message_words("rodar resumo da manhã agora");
  // The phrase is split and folded like the text, so capitals and accents do not matter, but the
  // order of its words does. A phrase with no words, such as "!!", matches nothing; otherwise an
  // agent with such a name would be found in every message.
  EXPECT_TRUE(contains_phrase(hay, "Resumo da Manhã"));
  EXPECT_TRUE(contains_phrase(hay, "resumo"));
  EXPECT_FALSE(contains_phrase(hay, "manhã resumo"));
  EXPECT_FALSE(contains_phrase(hay, "!!"));
  EXPECT_FALSE(contains_phrase({}, "x"));

  // Words that begin with deleg count, down to the bare stem, while "dele" is too short to match.
  // The other word has to be exactly orquestra, so orquestrar is not a request to delegate.
  EXPECT_TRUE(asks_to_delegate("Delega isso"));
  EXPECT_TRUE(asks_to_delegate("faça uma delegação"));
  EXPECT_TRUE(asks_to_delegate("monte uma orquestra"));
  EXPECT_TRUE(asks_to_delegate("deleg"));
  EXPECT_FALSE(asks_to_delegate("dele"));
  EXPECT_FALSE(asks_to_delegate("orquestrar"));

  // An assistant's own names do not count as another agent. The word gpt belongs to Codex, so it
  // is no mention when Codex is the one asked, while ChatGPT is one when Claude is asked.
  EXPECT_TRUE(mentions_other_agent(AgentKind::claude, "pede ao Gemini"));
  EXPECT_TRUE(mentions_other_agent(AgentKind::claude, "use o ChatGPT"));
  EXPECT_TRUE(mentions_other_agent(AgentKind::codex, "kilocode faz"));
  EXPECT_FALSE(mentions_other_agent(AgentKind::codex, "o gpt sou eu"));
  EXPECT_FALSE(mentions_other_agent(AgentKind::claude, "claude, leia o README"));
}

TEST(AssistantMessage, FindsTheRequest) {
  // No value means the message is not for Qox; an empty string means Qox was called with nothing
  // asked, which classify_request turns into help. The name must stand as a whole word: a letter
  // next to it, even an accented one, rules it out, but an underscore does not. A greeting before
  // the name is dropped, while other words before it are joined to what follows. Messages that
  // open with the reply header or a bold Qox label are refused, so the assistant does not take its
  // own replies for requests. The last row shows the search going on past a rejected match.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"Qox, status", "status"},
      {"olá Qox status", "status"},
      {"status, Qox", "status"},
      {"QOX status", "status"},
      {"E aí, qox! ajuda", "ajuda"},
      {"Qox", ""},
      {"olá, Qox!", ""},
      {"veja isso qox: o site caiu", "veja isso o site caiu"},
      {"Qoxinha status", std::nullopt},
      {"xqox status", std::nullopt},
      {"qox_ status", "_ status"},
      {"qoxé status", std::nullopt},
      {"> ⚡ Qox:\n\nNenhum assistente respondendo agora.", std::nullopt},
      {"*Qox:* oi", std::nullopt},
      {"  *Qox · Agente*: feito", std::nullopt},
      {"bom dia", std::nullopt},
      {"xqox e depois Qox: status", "xqox e depois status"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(find_request(text), want) << text;
}

TEST(AssistantMessage, ClassifiesRequests) {
  using K = AssistantIntent::Kind;
  // The name of the first agent is contained in that of the second, so "rodar resumo da manhã"
  // matches both. The longer name has to win, giving a2, and "rodar resumo" alone gives a1.
  std::vector<Agent> agents(3);
  agents[0].id = "a1";
  agents[0].name = "Resumo";
  agents[1].id = "a2";
  agents[1].name = "Resumo da manhã";
  agents[2].id = "a3";
  agents[2].name = "Backup";
  // yes is compared only for answers and agent only for runs, so the other rows leave them at
  // their defaults.
  struct Row {
    std::string request;
    K kind;
    bool yes = false;
    std::string agent = {};
  };
  // Help, status, yes and no, and the transcription request count only when they make up the whole
  // message: "status" is a command, but "status do site" goes to the assistant as a question.
  // Running an agent is looser and allows extra words, as in "executa o backup agora", but needs
  // the name of a known agent. Without one, "rodar relatório" is an ordinary question.
  const std::vector<Row> rows = {
      {"", K::help},
      {"ajuda", K::help},
      {"Comandos!", K::help},
      {"ajuda com o site", K::ask},
      {"status", K::status},
      {"status do site", K::ask},
      {"sim", K::answer, true},
      {"OK", K::answer, true},
      {"não", K::answer, false},
      {"Cancela", K::answer, false},
      {"pode sim", K::ask},
      {"prepara a transcrição dos áudios", K::prepare_transcription},
      {"prepara a transcrição dos áudios de hoje", K::ask},
      {"ativar transcrição", K::prepare_transcription},
      {"a transcrição está pronta", K::ask},
      {"rodar resumo da manhã", K::run_agent, false, "a2"},
      {"rodar resumo", K::run_agent, false, "a1"},
      {"executa o backup agora", K::run_agent, false, "a3"},
      {"rodar relatório", K::ask},
      {"roda os testes do Meet", K::ask},
  };
  for (const auto& r : rows) {
    const auto intent = classify_request(r.request, agents);
    EXPECT_EQ(intent.kind, r.kind) << r.request;
    if (r.kind == K::answer) {
      EXPECT_EQ(intent.yes, r.yes) << r.request;
    }
    if (r.kind == K::run_agent) {
      EXPECT_EQ(intent.agent_id, r.agent) << r.request;
    }
  }
  // Equally long names: the first in the agents' order.
  std::vector<Agent> twins(2);
  twins[0].id = "x";
  twins[0].name = "Site";
  twins[1].id = "y";
  twins[1].name = "site";
  EXPECT_EQ(classify_request("rodar site", twins).agent_id, "x");
}

TEST(AssistantReplies, ClipsAndStatus) {
  EXPECT_EQ(clip_reply_text("  oi \n"), "> ⚡ Qox:\n\noi");
  // This text is more than 3500 characters long, so it is cut to its first 3500, here all a, and
  // the note about continuing in the conversation is added after the cut. The header and the note
  // come on top of that limit.
  const std::string long_text = std::string(3590, 'a') + "çççççççççç";
  const std::string clipped = clip_reply_text(long_text);
  EXPECT_EQ(clipped, "> ⚡ Qox:\n\n" + std::string(3500, 'a') + "\n\n(continua na conversa, no Qox Util)");
  // This is 3500 characters but 3501 bytes in UTF-8, since ç takes two. It comes back whole, so
  // the limit counts characters and a text exactly at the limit is not cut.
  const std::string exact = std::string(3499, 'a') + "ç";
  EXPECT_EQ(clip_reply_text(exact), "> ⚡ Qox:\n\n" + exact);

  // The arguments are the assistants replying, how many of them wait for a permission, the names
  // of the running agents, and the names of those waiting for a yes or no. An empty list leaves
  // out its line.
  EXPECT_EQ(status_reply(0, 0, {}, {}), "Nenhum assistente respondendo agora.");
  EXPECT_EQ(status_reply(1, 1, {}, {}), "1 assistente respondendo (esperando uma permissão sua, na tela do PC).");
  EXPECT_EQ(status_reply(1, 0, {"A"}, {}), "1 assistente respondendo.\nAgentes rodando: A.");
  // With several assistants the bracket says how many are waiting; with a single one, as above,
  // the number is left out.
  EXPECT_EQ(status_reply(3, 2, {"A", "B"}, {"B"}),
            "3 assistentes respondendo (2 esperando uma permissão sua, na tela do PC).\nAgentes rodando: A, B.\n"
            "Esperando você: B. Responda *Qox sim* ou *Qox não*.");
  EXPECT_EQ(status_reply(2, 0, {}, {"C"}),
            "2 assistentes respondendo.\nEsperando você: C. Responda *Qox sim* ou *Qox não*.");
}

TEST(AssistantRequests, ChoosesTheAssistantAndPrompt) {
  struct Row {
    std::string request;
    AgentKind kind;
    std::string prompt;
  };
  // A leading assistant name selects the kind and is removed; otherwise the default passed in is
  // kept and the whole text, trimmed, is the prompt. After the name, one run of punctuation and
  // the spaces around it go: in "kilocode ::, ,revise" that takes "::," and the next space, then
  // stops, leaving ",revise". The name must be a whole word, so "codexx" selects nothing.
  const std::vector<Row> rows = {
      {"codex: roda os testes do Meet", AgentKind::codex, "roda os testes do Meet"},
      {"Gemini, o que falta?", AgentKind::antigravity, "o que falta?"},
      {"kilocode :, revise", AgentKind::kilo, "revise"},
      {"kilocode ::, ,revise", AgentKind::kilo, ",revise"},
      {"claude", AgentKind::claude, ""},
      {"Claude:", AgentKind::claude, ""},
      {"  o que falta no site ", AgentKind::kilo, "o que falta no site"},
      {"codexx faz", AgentKind::kilo, "codexx faz"},
  };
  for (const auto& r : rows) {
    const auto t = choose_assistant(r.request, AgentKind::kilo);
    EXPECT_EQ(t.kind, r.kind) << r.request;
    EXPECT_EQ(t.prompt, r.prompt) << r.request;
  }
}

TEST(AssistantRequests, FindsTheProjectFolder) {
  // Two candidates share the name Meet once folded, and the earlier one wins. When several names
  // occur in the request the longest wins, so "site novo" beats "site" even though both appear.
  // The two-letter name TI is not matched, although the request contains it as a word.
  const std::vector<ProjectCandidate> c = {
      {"/p/site", "Site"}, {"/p/meet", "Meet"}, {"/p/novo", "Site Novo"}, {"/p/ti", "TI"}, {"/p/meet2", "meet"}};
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"codex: roda os testes do Meet", "/p/meet"},
      {"arruma o site novo e o site", "/p/novo"},
      {"o site caiu", "/p/site"},
      {"chama o TI", std::nullopt},
      {"o que falta", std::nullopt},
  };
  for (const auto& [req, folder] : rows) {
    const auto found = find_project_folder(c, message_words(req));
    EXPECT_EQ(found ? std::optional(found->folder) : std::nullopt, folder) << req;
  }
}

TEST(AssistantRequests, MessagesGiveEachKindItsAccess) {
  const std::vector<std::string> extra = {"/h/Desktop", "/h/Documents"};
  const Message read = ask_message(AgentKind::claude, "/p", extra, "leia", false);
  // Claude's access is set by the policy under the manual mode, while the other kinds are limited
  // by the mode itself, read or write, and leave most of the policy at its defaults.
  EXPECT_EQ(read.mode, "manual");
  EXPECT_TRUE(read.policy.deny_all);
  EXPECT_FALSE(read.policy.allow_edits);
  EXPECT_TRUE(read.policy.unattended);
  EXPECT_TRUE(read.policy.no_shell);
  EXPECT_EQ(read.policy.allowed_tools, (std::vector<std::string>{"mcp__qox-whatsapp__", "WebSearch", "WebFetch"}));
  // The folders are filled in even for a turn that may not edit, with the project folder first. A
  // non-empty list is therefore no permission to write; allow_edits and deny_all decide that.
  EXPECT_EQ(read.policy.edit_folders, (std::vector<std::string>{"/p", "/h/Desktop", "/h/Documents"}));
  EXPECT_EQ(read.add_dirs, extra);
  EXPECT_EQ(read.text, "leia");
  EXPECT_NE(read.context.find("estas pastas da pessoa: /h/Desktop, /h/Documents. Nelas você pode ler arquivos"),
            std::string::npos);
  EXPECT_NE(read.context.find("```delegar"), std::string::npos);

  const Message write = ask_message(AgentKind::claude, "/p", extra, "edite", true);
  EXPECT_TRUE(write.policy.allow_edits);
  EXPECT_FALSE(write.policy.deny_all);
  EXPECT_NE(write.context.find("Nelas você pode ler, criar e editar arquivos"), std::string::npos);

  for (const auto kind : {AgentKind::codex, AgentKind::antigravity, AgentKind::kilo}) {
    const Message m = ask_message(kind, "/p", extra, "x", false);
    EXPECT_EQ(m.mode, "read");
    // agy cannot keep the files that configure programs from its edits: a
    // request asks it only to read.
    const Message w = ask_message(kind, "/p", extra, "x", true);
    EXPECT_EQ(w.mode, kind == AgentKind::antigravity ? "read" : "write");
    // The instructions have to agree with the mode: an assistant held to reading must not be told
    // that it can create and edit files.
    EXPECT_EQ(w.context.find("criar e editar") != std::string::npos, kind != AgentKind::antigravity);
    EXPECT_FALSE(m.policy.deny_all || m.policy.allow_edits || m.policy.unattended);
    EXPECT_TRUE(m.policy.allowed_tools.empty() && m.policy.edit_folders.empty());
    EXPECT_TRUE(m.policy.no_shell);
  }

  const Message hinted = ask_message(AgentKind::claude, "/p", extra, "delega isso para o gemini", true);
  EXPECT_TRUE(hinted.text.starts_with("delega isso para o gemini\n\n[Qox Util: para passar trabalho"));
  // The hint has to begin right after the request and one blank line, so its position equals the
  // length of both. Naming another assistant is enough to add it, without a word about delegating.
  EXPECT_EQ(ask_message(AgentKind::codex, "/p", extra, "pergunte ao claude", true).text.find("[Qox Util:"), std::string("pergunte ao claude\n\n").size());
}

TEST(AssistantRequests, RepliesAndTheReadOnlyCaveat) {
  EXPECT_EQ(ask_reply(AgentKind::codex, "feito", std::nullopt), "feito");
  EXPECT_EQ(ask_reply(AgentKind::codex, "  ", std::nullopt),
            "o Codex terminou sem dizer nada. Veja a conversa no Qox Util.");
  // Text written before a failure is kept and the error follows it. Only the first line of the
  // error is used, trimmed, so details on later lines do not reach the message.
  EXPECT_EQ(ask_reply(AgentKind::kilo, "metade", std::string("caiu\ndetalhes")), "metade\n\nnão consegui terminar: caiu");
  EXPECT_EQ(ask_reply(AgentKind::kilo, "", std::string(" caiu ")), "não consegui terminar: caiu");
  EXPECT_TRUE(read_only_caveat(AgentKind::claude).empty());
  EXPECT_TRUE(read_only_caveat(AgentKind::kilo).empty());
  EXPECT_TRUE(read_only_caveat(AgentKind::codex).empty());
  // Only this kind has a caveat, in line with ask_message, which gives it the read mode even when
  // edits are allowed.
  EXPECT_FALSE(read_only_caveat(AgentKind::antigravity).empty());
}

// A reply never leaves a refused write unsaid: the files by name (inside
// the folder relative to it) with the rule's reason, or that the turn only
// read although the person allows edits.
TEST(AssistantRequests, WhatWasNotWrittenIsSaid) {
  EXPECT_EQ(unwritten_note(AgentKind::claude, "/p", {}, false), "");
  // Files inside the project folder lose its prefix, so /p/bin/tool is shown as bin/tool, while a
  // file elsewhere keeps its full path. Each one carries its reason in brackets.
  EXPECT_EQ(unwritten_note(AgentKind::claude, "/p",
                           {{"/p/bin/tool", "é um arquivo que o git ignora"}, {"/q/a.txt", "o arquivo fica fora das pastas do chat"}},
                           false),
            "(O Qox Util não deixou gravar, por regra: bin/tool (é um arquivo que o git ignora); /q/a.txt (o arquivo "
            "fica fora das pastas do chat). Esses arquivos não foram escritos.)");
  EXPECT_EQ(unwritten_note(AgentKind::codex, "/p", {}, true),
            "(O Codex só pôde ler daqui: nenhum arquivo foi criado nem editado, mesmo que a resposta diga outra coisa.)");
  // When the turn could only read, that sentence comes first and the refused files follow it.
  // Their reasons are empty here, so no brackets are added after the names.
  EXPECT_EQ(unwritten_note(AgentKind::kilo, "/p", {{"/p/docs/nota.md", ""}, {"/q/a.txt", ""}}, true),
            "(O Kilo só pôde ler daqui: nenhum arquivo foi criado nem editado, mesmo que a resposta diga outra coisa. "
            "Não foram escritos: docs/nota.md; /q/a.txt.)");
}

}  // namespace
}  // namespace qox::wa
