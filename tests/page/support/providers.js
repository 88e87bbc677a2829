'use strict';
// Loopback stand-ins of the Vercel and Supabase APIs for the accounts view:
// each answers by bearer token and request target, refuses an unknown token
// with 401, and keeps the requests it saw.
const http = require('node:http');

async function startProvider() {
  const routes = new Map(); // token → Map(target → {status, body})
  const seen = [];
  const server = http.createServer((req, res) => {
    const auth = req.headers.authorization || '';
    seen.push({ target: req.url, auth, agent: req.headers['user-agent'] });
    const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
    const byTarget = routes.get(token);
    let reply = { status: 401, body: { error: 'forbidden' } };
    if (byTarget) reply = byTarget.get(req.url) || { status: 404, body: { error: 'not found' } };
    res.writeHead(reply.status, { 'content-type': 'application/json', connection: 'close' });
    res.end(JSON.stringify(reply.body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: 'http://127.0.0.1:' + server.address().port,
    seen,
    // Answers `target` for `token` with `body` (status 200 unless given).
    route(token, target, body, status) {
      if (!routes.has(token)) routes.set(token, new Map());
      routes.get(token).set(target, { status: status || 200, body });
    },
    close() {
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// A Vercel account: the user, no teams, and its personal projects on one page.
function vercelAccount(provider, token, username, projects) {
  provider.route(token, '/v2/user', { user: { username, email: '' } });
  provider.route(token, '/v2/teams?limit=100', { teams: [] });
  provider.route(token, '/v9/projects?limit=100', {
    projects: projects.map((name, i) => ({ id: 'prj_' + i + '_' + name, name })),
    pagination: { next: null },
  });
}

// A Supabase account: its organizations and projects.
function supabaseAccount(provider, token, orgs, projects) {
  provider.route(token, '/v1/organizations', orgs);
  provider.route(token, '/v1/projects', projects);
}

module.exports = { startProvider, vercelAccount, supabaseAccount };
