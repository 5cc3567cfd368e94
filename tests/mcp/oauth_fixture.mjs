// An MCP server behind OAuth for the host's sign-in tests: the SDK's authorization server
// (discovery, client registration, an authorize step that signs the demo user in at once and
// redirects to the client, the token endpoint) with an in-memory provider, and a stateless MCP
// endpoint at /mcp that takes only its bearer tokens.
//
//   node oauth_fixture.mjs PORT     (0 picks a free port; prints "port N" when ready)
//
// GET /stats answers {toolCalls, tokenRequests, refreshGrants, tokenLifetimeSeconds,
// failTokenEndpoint}; POST /control with a JSON body {tokenLifetimeSeconds, failTokenEndpoint}
// changes the settings for what follows.
// The SDK is loaded from the pinned packages beside this file, whatever the working folder.
const peers = new URL('./npm/node_modules/', import.meta.url);
const load = (path) => import(new URL(path, peers).href);

const { default: express } = await load('express/index.js');
const sdk = (path) => load(`@modelcontextprotocol/sdk/dist/esm/${path}`);
const { mcpAuthRouter } = await sdk('server/auth/router.js');
const { requireBearerAuth } = await sdk('server/auth/middleware/bearerAuth.js');
const { InvalidTokenError } = await sdk('server/auth/errors.js');
const { DemoInMemoryAuthProvider } = await sdk('examples/server/demoInMemoryOAuthProvider.js');
const { Server } = await sdk('server/index.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { CallToolRequestSchema, ListToolsRequestSchema, McpError, ErrorCode } = await sdk('types.js');

const stats = { toolCalls: 0, tokenRequests: 0, refreshGrants: 0, tokenLifetimeSeconds: 3600, failTokenEndpoint: false };

// The demo provider with a token lifetime the test sets, a refresh token in every grant (which the
// host must store and never use), and the bearer check's own error for a bad or expired token
// (the demo's plain Error would make the middleware answer 500).
class FixtureProvider extends DemoInMemoryAuthProvider {
  async exchangeAuthorizationCode(client, code, verifier, redirectUri, resource) {
    const tokens = await super.exchangeAuthorizationCode(client, code, verifier, redirectUri, resource);
    const lifetime = stats.tokenLifetimeSeconds;
    this.tokens.get(tokens.access_token).expiresAt = Date.now() + lifetime * 1000;
    return { ...tokens, expires_in: lifetime, refresh_token: `refresh-${tokens.access_token}` };
  }
  async exchangeRefreshToken() {
    throw new InvalidTokenError('refresh is not offered here');
  }
  async verifyAccessToken(token) {
    try {
      return await super.verifyAccessToken(token);
    } catch {
      throw new InvalidTokenError('Invalid or expired token');
    }
  }
}

const tools = [
  { name: 'echo', description: 'Echoes its message.', inputSchema: { type: 'object', properties: { message: { type: 'string' } } } },
  { name: 'refuse', description: 'Always answers a JSON-RPC error.', inputSchema: { type: 'object', properties: {} } },
];

function mcpServer() {
  const server = new Server({ name: 'oauth-fixture', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    stats.toolCalls += 1;
    if (request.params.name === 'echo') {
      return { content: [{ type: 'text', text: `Echo: ${request.params.arguments?.message ?? ''}` }] };
    }
    throw new McpError(ErrorCode.InvalidParams, `Tool ${request.params.name} refused the call`);
  });
  return server;
}

const app = express();
const listener = app.listen(Number(process.argv[2] ?? 0), '127.0.0.1', () => {
  const port = listener.address().port;
  const origin = `http://127.0.0.1:${port}`;
  const provider = new FixtureProvider();

  app.get('/stats', (_req, res) => res.json(stats));
  app.post('/control', express.json(), (req, res) => {
    for (const key of ['tokenLifetimeSeconds', 'failTokenEndpoint']) {
      if (key in req.body) stats[key] = req.body[key];
    }
    res.json(stats);
  });

  // Counted (and switched off on request) before the SDK's token handler sees the request.
  app.use('/token', express.urlencoded({ extended: false }), (req, res, next) => {
    stats.tokenRequests += 1;
    if (req.body?.grant_type === 'refresh_token') stats.refreshGrants += 1;
    if (stats.failTokenEndpoint) {
      res.status(400).json({ error: 'invalid_grant', error_description: 'the token endpoint is switched off' });
      return;
    }
    next();
  });

  const noLimit = { rateLimit: false };
  app.use(
    mcpAuthRouter({
      provider,
      issuerUrl: new URL(`${origin}/`),
      resourceServerUrl: new URL(`${origin}/mcp`),
      scopesSupported: ['mcp:tools'],
      authorizationOptions: noLimit,
      tokenOptions: noLimit,
      clientRegistrationOptions: noLimit,
    }),
  );

  const bearer = requireBearerAuth({
    verifier: provider,
    resourceMetadataUrl: `${origin}/.well-known/oauth-protected-resource/mcp`,
  });
  // Stateless: every POST gets a fresh server and transport, and answers JSON.
  app.post('/mcp', bearer, express.json(), async (req, res) => {
    const server = mcpServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  app.all('/mcp', bearer, (_req, res) => res.status(405).set('Allow', 'POST').end());

  console.log(`port ${port}`);
});
