'use strict';
// The page's content security policy and the hashes of its scripts, as the
// window serves them.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const SRC = path.resolve(__dirname, '..', '..', '..', 'src');
const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:";

function scriptFiles() {
  return fs.readdirSync(SRC).filter((f) => f.endsWith('.js')).sort();
}

function scriptHash(file) {
  const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(SRC, file))).digest('base64');
  return "'sha256-" + digest + "'";
}

module.exports = { SRC, POLICY, scriptFiles, scriptHash };
