// An MCP server written with the official SDK (@modelcontextprotocol/sdk, installed with the
// reference servers), for what those do not show: tools listed over several pages, a tool
// list that changes, a call that takes long and hears its cancellation, a crash and a flood.
//
//   NIMBREL_MCP_SERVERS_DIR=... node test-server.mjs
//
// Environment: NIMBREL_MCP_SERVERS_DIR, the folder holding node_modules
// (tools/fetch-node-packages.sh prints it); TEST_TOOLS, how many numbered tools (default 120).
import path from 'node:path';

const base = process.env.NIMBREL_MCP_SERVERS_DIR;
const sdk = (file) => import(path.join(base, 'node_modules/@modelcontextprotocol/sdk/dist/esm', file));
const { Server } = await sdk('server/index.js');
const { StdioServerTransport } = await sdk('server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk('types.js');

const pageSize = 50;
let numbered = Number(process.env.TEST_TOOLS ?? 120);
const empty = { type: 'object', properties: {} };
const fixed = [
  { name: 'crash', description: 'Arrête le serveur net.', inputSchema: empty },
  { name: 'flood', description: 'Écrit une ligne de 9 Mo.', inputSchema: empty },
  { name: 'slow', description: 'Répond après vingt secondes.', inputSchema: empty },
  { name: 'add-tool', description: 'Ajoute un outil et le dit.', inputSchema: empty },
];

const server = new Server({ name: 'serveur-de-test', version: '1.0.0' }, { capabilities: { tools: { listChanged: true } } });

server.setRequestHandler(ListToolsRequestSchema, async (request) => {
  const all = [...fixed];
  for (let i = 0; i < numbered; ++i)
    all.push({ name: `outil-${i}`, description: `Outil numéro ${i}`, inputSchema: empty });
  const start = Number(request.params?.cursor ?? 0);
  const next = start + pageSize;
  return { tools: all.slice(start, next), ...(next < all.length ? { nextCursor: String(next) } : {}) };
});

server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
  switch (request.params.name) {
    case 'crash':
      console.error('plantage volontaire du serveur de test');
      process.exit(3);
    case 'flood':
      process.stdout.write('x'.repeat(9 * 1024 * 1024) + '\n');
      return { content: [] };
    case 'slow':
      await new Promise((resolve, reject) => {
        const timer = setTimeout(resolve, 20000);
        extra.signal.addEventListener('abort', () => {
          clearTimeout(timer);
          console.error('annulation reçue');
          reject(new Error('annulé'));
        });
      });
      return { content: [{ type: 'text', text: 'fini' }] };
    case 'add-tool':
      numbered += 1;
      await server.sendToolListChanged();
      return { content: [{ type: 'text', text: 'ajouté' }] };
    default:
      return { content: [{ type: 'text', text: `appel de ${request.params.name}` }] };
  }
});

await server.connect(new StdioServerTransport());
