// Drives Nimbrel's local API with the official OpenAI and Anthropic client libraries, as a
// program written against those services would, one scenario per run:
//
//   node client.mjs <scenario>
//
// Environment:
//   NIMBREL_API_SDK_DIR          the folder holding node_modules (tools/fetch-node-packages.sh prints it)
//   NIMBREL_API_BASE             the API's base address, "http://127.0.0.1:PORT/v1"
//   NIMBREL_API_KEY              the API's key
//   NIMBREL_API_MODEL            an installed model's id, "owner/Name-GGUF"
//   NIMBREL_API_OTHER_MODEL      a second installed model (scenario second-model)
//   NIMBREL_API_EMBEDDING_MODEL  the model named to embeddings (default NIMBREL_API_MODEL)
//   NIMBREL_API_PARALLEL         how many requests queue-full sends at once (default 12)
//   NIMBREL_API_LINGER_MS        how long abort keeps the process alive after its line (default 2000)
//   NIMBREL_API_TIMEOUT_MS       each request's time limit (default 120000)
//
// Each scenario prints one JSON line of facts on stdout and exits 0 when the library behaved as
// the scenario expects (an answer, or the error it is meant to raise); otherwise it prints
// {"error": "..."} with what it saw, and exits 1. The clients never retry, so every request the
// library makes is one the API receives, and a refusal is seen as it is.
import { createRequire } from 'node:module';
import http from 'node:http';
import path from 'node:path';

class ScenarioFailure extends Error {
  constructor(message, facts = {}) {
    super(message);
    this.facts = facts;
  }
}

function setting(name, fallback) {
  const value = process.env[name];
  if (value !== undefined && value !== '') return value;
  if (fallback !== undefined) return fallback;
  throw new ScenarioFailure(`${name} is not set`);
}

// The libraries read their own variables (keys, base addresses, extra headers, profiles) from
// the environment: none of a developer's may reach these runs.
for (const name of Object.keys(process.env)) {
  if (/^(OPENAI|ANTHROPIC)_/.test(name)) delete process.env[name];
}

// Filled by load(): the libraries, from the folder that holds them, and the settings.
let openaiModule;
let anthropicModule;
let base;
let key;
let timeout;

function load() {
  const sdkRequire = createRequire(path.join(path.resolve(setting('NIMBREL_API_SDK_DIR')), 'package.json'));
  openaiModule = sdkRequire('openai');
  anthropicModule = sdkRequire('@anthropic-ai/sdk');
  base = setting('NIMBREL_API_BASE').replace(/\/+$/, '');
  key = setting('NIMBREL_API_KEY');
  timeout = Number(setting('NIMBREL_API_TIMEOUT_MS', '120000'));
}

const model = () => setting('NIMBREL_API_MODEL');
const badKey = 'mauvaise-clé';
const greeting = [{ role: 'user', content: 'Dis bonjour.' }];

const openai = (apiKey = key) =>
  new openaiModule.OpenAI({ baseURL: base, apiKey, organization: null, project: null, maxRetries: 0, timeout });
// The Anthropic library adds "/v1/messages" to its base address itself.
const anthropic = (apiKey = key) =>
  new anthropicModule.Anthropic({ baseURL: base.replace(/\/v1$/, ''), apiKey, maxRetries: 0, timeout });

const isApiError = (error) =>
  (openaiModule !== undefined && error instanceof openaiModule.APIError) ||
  (anthropicModule !== undefined && error instanceof anthropicModule.APIError);

// Runs a call that must be refused with `status`; returns the library's error.
async function refused(status, call) {
  let answer;
  try {
    answer = await call();
  } catch (error) {
    if (!isApiError(error) || error.status === undefined)
      throw new ScenarioFailure(`expected a ${status} answer, got ${error?.constructor?.name}: ${error?.message}`);
    if (error.status !== status)
      throw new ScenarioFailure(`expected status ${status}, got ${error.status}`, {
        status: error.status,
        body: error.error ?? null,
      });
    return error;
  }
  throw new ScenarioFailure(`expected a ${status} answer, the call succeeded`, { answer });
}

// The text of a streamed chat completion, and how many chunks brought it.
async function readChatStream(stream) {
  let text = '';
  let chunks = 0;
  let finish = null;
  let model = null;
  for await (const chunk of stream) {
    ++chunks;
    model = chunk.model ?? model;
    const choice = chunk.choices?.[0];
    text += choice?.delta?.content ?? '';
    finish = choice?.finish_reason ?? finish;
  }
  return { text, chunks, finish, model };
}

// A request sent with node:http as it is, so its headers are only the ones given.
function rawRequest(url, headers) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method: 'GET', headers, setHost: false, timeout }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (piece) => (body += piece));
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('timeout', () => request.destroy(new Error('no answer in time')));
    request.on('error', reject);
    request.end();
  });
}

const parsedOrText = (text) => {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
};

const meteo = {
  type: 'function',
  function: {
    name: 'meteo',
    description: "Le temps qu'il fait dans une ville",
    parameters: { type: 'object', properties: { ville: { type: 'string' } }, required: ['ville'] },
  },
};

const scenarios = {
  async models() {
    const client = openai();
    const page = await client.models.list();
    const models = page.data;
    const retrieved = await client.models.retrieve(model());
    return { ids: models.map((m) => m.id), models, retrieved: retrieved.id, retrievedObject: retrieved };
  },

  async 'chat-stream'() {
    const stream = await openai().chat.completions.create({ model: model(), messages: greeting, stream: true });
    return readChatStream(stream);
  },

  async 'chat-whole'() {
    const completion = await openai().chat.completions.create({ model: model(), messages: greeting });
    const choice = completion.choices[0];
    return { text: choice.message.content, finish: choice.finish_reason, usage: completion.usage, model: completion.model };
  },

  // A tool call read from the stream's fragments, then its result sent back for the answer.
  async tools() {
    const client = openai();
    const messages = [{ role: 'user', content: 'Quel temps fait-il à Paris ?' }];
    const stream = await client.chat.completions.create({
      model: model(),
      messages,
      tools: [meteo],
      tool_choice: 'auto',
      stream: true,
    });
    const calls = [];
    let finish = null;
    for await (const chunk of stream) {
      const choice = chunk.choices?.[0];
      for (const fragment of choice?.delta?.tool_calls ?? []) {
        const call = (calls[fragment.index] ??= { id: '', name: '', arguments: '' });
        call.id += fragment.id ?? '';
        call.name += fragment.function?.name ?? '';
        call.arguments += fragment.function?.arguments ?? '';
      }
      finish = choice?.finish_reason ?? finish;
    }
    if (calls.length !== 1) throw new ScenarioFailure(`expected one tool call, got ${calls.length}`, { calls, finish });
    const [call] = calls;
    let args;
    try {
      args = JSON.parse(call.arguments);
    } catch {
      throw new ScenarioFailure('the tool call arguments are not JSON', { call });
    }
    const answer = await client.chat.completions.create({
      model: model(),
      tools: [meteo],
      messages: [
        ...messages,
        {
          role: 'assistant',
          content: null,
          tool_calls: [{ id: call.id, type: 'function', function: { name: call.name, arguments: call.arguments } }],
        },
        { role: 'tool', tool_call_id: call.id, content: 'Soleil, 21 °C' },
      ],
    });
    return {
      call: { name: call.name, arguments: args, id: call.id },
      callFinish: finish,
      final: answer.choices[0].message.content,
      finish: answer.choices[0].finish_reason,
    };
  },

  // The library asks for base64 vectors by default and decodes them itself.
  async embeddings() {
    const answer = await openai().embeddings.create({
      model: setting('NIMBREL_API_EMBEDDING_MODEL', model()),
      input: ['un chien', 'une voiture'],
    });
    const vectors = answer.data.map((d) => d.embedding);
    return {
      count: vectors.length,
      dims: vectors[0]?.length ?? 0,
      norms: vectors.map((v) => Math.sqrt(v.reduce((sum, x) => sum + x * x, 0))),
    };
  },

  async 'bad-key'() {
    const error = await refused(401, () => openai(badKey).models.list());
    return { status: error.status, body: error.error ?? null };
  },

  async 'no-key'() {
    const response = await fetch(`${base}/models`);
    return { status: response.status, body: parsedOrText(await response.text()) };
  },

  async 'unknown-model'() {
    const error = await refused(404, () =>
      openai().chat.completions.create({ model: 'personne/Inexistant-GGUF', messages: greeting }),
    );
    return { status: error.status, code: error.code ?? null, message: error.message, body: error.error ?? null };
  },

  // Leaves a streamed answer after its first chunk, then stays alive a while so that the one
  // who watches the server sees the request end while this client still runs.
  async abort() {
    const controller = new AbortController();
    const stream = await openai().chat.completions.create(
      { model: model(), messages: greeting, stream: true },
      { signal: controller.signal },
    );
    let chunksBefore = 0;
    try {
      for await (const chunk of stream) {
        ++chunksBefore;
        controller.abort();
      }
    } catch (error) {
      if (!(error instanceof openaiModule.APIUserAbortError) && error?.name !== 'AbortError') throw error;
    }
    if (chunksBefore === 0) throw new ScenarioFailure('the stream ended before its first chunk');
    const linger = Number(setting('NIMBREL_API_LINGER_MS', '2000'));
    return { aborted: controller.signal.aborted, chunksBefore, linger };
  },

  // Many streams at once: each is read to its end or refused; the refusals' Retry-After kept.
  async 'queue-full'() {
    const client = openai();
    const count = Number(setting('NIMBREL_API_PARALLEL', '12'));
    const one = async () => {
      try {
        const stream = await client.chat.completions.create({ model: model(), messages: greeting, stream: true });
        const { text } = await readChatStream(stream);
        return { status: 200, text };
      } catch (error) {
        if (!isApiError(error) || error.status === undefined) throw error;
        return { status: error.status, retryAfter: error.headers?.get?.('retry-after') ?? null };
      }
    };
    const results = await Promise.all(Array.from({ length: count }, one));
    return {
      statuses: results.map((r) => r.status),
      retryAfter: results.filter((r) => r.status === 429).map((r) => r.retryAfter),
      texts: results.filter((r) => r.status === 200).map((r) => r.text),
    };
  },

  // A name a web page could have rebound to this computer, with the right key.
  async 'foreign-host'() {
    const url = new URL(`${base}/models`);
    const answer = await rawRequest(url, { Host: `evil.example:${url.port}`, Authorization: `Bearer ${key}` });
    return { status: answer.status, body: parsedOrText(answer.body) };
  },

  async 'anthropic-stream'() {
    const stream = anthropic().messages.stream({ model: model(), max_tokens: 64, messages: greeting });
    let text = '';
    let events = 0;
    for await (const event of stream) {
      ++events;
      if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') text += event.delta.text;
    }
    const message = await stream.finalMessage();
    return { text, stop: message.stop_reason, events, usage: message.usage, model: message.model };
  },

  async 'anthropic-whole'() {
    const message = await anthropic().messages.create({ model: model(), max_tokens: 64, messages: greeting });
    const text = message.content.filter((block) => block.type === 'text').map((block) => block.text).join('');
    return { text, stop: message.stop_reason, usage: message.usage, model: message.model };
  },

  async 'anthropic-bad-key'() {
    const error = await refused(401, () =>
      anthropic(badKey).messages.create({ model: model(), max_tokens: 64, messages: greeting }),
    );
    return { status: error.status, type: error.error?.error?.type ?? null };
  },

  async 'anthropic-unknown-model'() {
    const error = await refused(404, () =>
      anthropic().messages.create({ model: 'personne/Inexistant-GGUF', max_tokens: 64, messages: greeting }),
    );
    return {
      status: error.status,
      type: error.error?.error?.type ?? null,
      message: error.error?.error?.message ?? error.message,
    };
  },

  async 'anthropic-count'() {
    const count = await anthropic().messages.countTokens({ model: model(), messages: greeting });
    return { input_tokens: count.input_tokens };
  },

  async 'second-model'() {
    const stream = await openai().chat.completions.create({
      model: setting('NIMBREL_API_OTHER_MODEL'),
      messages: greeting,
      stream: true,
    });
    const { text, chunks } = await readChatStream(stream);
    return { text, chunks, status: 200 };
  },
};

const print = (facts) => process.stdout.write(`${JSON.stringify(facts)}\n`);

async function main() {
  const name = process.argv[2];
  const scenario = Object.hasOwn(scenarios, name) ? scenarios[name] : undefined;
  if (!scenario) throw new ScenarioFailure(`unknown scenario "${name}"; known: ${Object.keys(scenarios).join(', ')}`);
  load();
  const facts = await scenario();
  print(facts);
  if (name === 'abort') await new Promise((resolve) => setTimeout(resolve, facts.linger));
}

main().then(
  () => process.exit(0),
  (error) => {
    const facts = error instanceof ScenarioFailure ? error.facts : {};
    if (isApiError(error)) Object.assign(facts, { status: error.status ?? null, body: error.error ?? null });
    const causes = [];
    for (let cause = error?.cause; cause && causes.length < 4; cause = cause.cause) causes.push(cause.code ?? cause.message);
    const cause = causes.length ? ` (${causes.join(': ')})` : '';
    const what =
      error instanceof ScenarioFailure ? error.message : `${error?.constructor?.name ?? 'Error'}: ${error?.message ?? error}${cause}`;
    print({ error: what, ...facts });
    process.exit(1);
  },
);
