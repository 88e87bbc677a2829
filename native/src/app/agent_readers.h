#pragma once
// The translating readers of Antigravity and Kilo output, installed in the
// chat sessions' table.
namespace qox {

class SessionTable;

/// Sets the table's readers for Antigravity and Kilo processes.
void install_agent_readers(SessionTable& table);

}  // namespace qox
