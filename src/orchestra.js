// The orchestration view of the chats. It arrives with the automations; nothing
// of it is on screen yet.
'use strict';
