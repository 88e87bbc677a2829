// The project memory window. It arrives with the knowledge tools; nothing of it
// is on screen yet.
'use strict';
