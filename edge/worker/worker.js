// The edge worker's glue. Everything a download's answer depends on is decided by the
// WebAssembly module, built from the download server's own sources: this script hands it
// the request, fetches from the origin the parts it asks for (the untagged stub's head and
// certificate table), and sends the answer it gives: the bytes it holds (the patched head,
// the tag block) and the unchanged middle as ranges of the untagged stub, fetched through
// the cache and piped to the client without passing through WebAssembly.
//
// Settings (bindings): ORIGIN, the origin's base URL (required); CACHE_CONTROL and
// MAX_TAG_LENGTH, as the server's --cache-control and --max-tag-length.
import { createHash } from "node:crypto";
import edgeModule from "./stub_edge.wasm";

let memory = null;
const instance = new WebAssembly.Instance(edgeModule, {
  host: {
    // SHA-256 is the module's one need of the host.
    sha256(pointer, size, digest) {
      const hash = createHash("sha256").update(new Uint8Array(memory.buffer, pointer, size));
      new Uint8Array(memory.buffer, digest, 32).set(hash.digest());
    },
  },
});
memory = instance.exports.memory;
instance.exports._initialize();

const REQUEST_FIELDS = ["range", "if-range", "if-match", "if-none-match", "if-modified-since",
  "if-unmodified-since", "content-length", "transfer-encoding"];
// The module asks for a stub's head, a longer head for unusual headers, and its table.
const MOST_FETCHES = 4;

// Header values are ByteStrings: one byte per character.
function bytesOf(text) {
  if (text instanceof Uint8Array) return text;
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return bytes;
}

function textOf(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 8192) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  }
  return text;
}

function encode(fields) {
  const parts = fields.map(([key, value]) => [bytesOf(key), bytesOf(value)]);
  const size = parts.reduce((sum, [key, value]) => sum + 8 + key.length + value.length, 0);
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  let at = 0;
  for (const part of parts.flat()) {
    view.setUint32(at, part.length, true);
    bytes.set(part, at + 4);
    at += 4 + part.length;
  }
  return bytes;
}

function decode(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const fields = [];
  for (let at = 0; at < bytes.length;) {
    const pair = [];
    for (let i = 0; i < 2; i++) {
      const size = view.getUint32(at, true);
      pair.push(bytes.subarray(at + 4, at + 4 + size));
      at += 4 + size;
    }
    fields.push([textOf(pair[0]), pair[1]]);
  }
  return fields;
}

function decide(fields) {
  const input = encode(fields);
  const pointer = instance.exports.edge_input(input.length);
  new Uint8Array(memory.buffer, pointer, input.length).set(input);
  const size = instance.exports.edge_decide();
  const output = new Uint8Array(memory.buffer, instance.exports.edge_output(), size).slice();
  return decode(output);
}

function first(fields, key) {
  const field = fields.find(([name]) => name === key);
  return field === undefined ? undefined : textOf(field[1]);
}

function requestFields(request, env, attempt) {
  const url = new URL(request.url);
  const fields = [["method", request.method], ["target", url.pathname + url.search],
    ["attempt", String(attempt)], ["boundary", crypto.randomUUID().replaceAll("-", "")]];
  let count = 0;
  for (const [name, value] of request.headers) {
    count++;
    if (REQUEST_FIELDS.includes(name)) fields.push([name, value]);
  }
  fields.push(["field-count", String(count)]);
  if (env.CACHE_CONTROL !== undefined) fields.push(["cache-control", env.CACHE_CONTROL]);
  if (env.MAX_TAG_LENGTH !== undefined) fields.push(["max-tag-length", env.MAX_TAG_LENGTH]);
  return fields;
}

// A range of the untagged stub, through the cache in front of the origin.
function fetchRange(env, path, from, to, ifMatch) {
  const headers = { "Range": `bytes=${from}-${to}`, "Accept-Encoding": "identity" };
  if (ifMatch) headers["If-Match"] = ifMatch;
  return fetch(env.ORIGIN.replace(/\/$/, "") + path, { headers, cf: { cacheEverything: true } });
}

// At most `limit` bytes of a body; null when it holds more.
async function readAtMost(body, limit) {
  const chunks = [];
  let size = 0;
  const reader = body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > limit) {
      await reader.cancel();
      return null;
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.length;
  }
  return bytes;
}

async function fetchPart(env, ask, fields) {
  const part = first(ask, "fetch");
  const from = Number(first(ask, "from"));
  const to = Number(first(ask, "to"));
  const response = await fetchRange(env, first(ask, "path"), from, to, first(ask, "if-match"));
  fields.push([`${part}-status`, String(response.status)]);
  for (const name of ["content-range", "etag", "last-modified"]) {
    const value = response.headers.get(name);
    if (value !== null) fields.push([`${part}-${name}`, value]);
  }
  // Only the range asked for is read, and only from a range answer.
  const bytes = response.status === 206 ? await readAtMost(response.body, to - from + 1) : null;
  if (bytes === null) {
    if (response.body) await response.body.cancel();
  } else {
    fields.push([part, bytes]);
  }
}

// The origin's range for a span of the answer, checked to be that range of that version.
async function fetchSpan(env, answer, offset, length) {
  const last = offset + length - 1;
  const response = await fetchRange(env, first(answer, "path"), offset, last,
    first(answer, "if-match"));
  const expected = `bytes ${offset}-${last}/${first(answer, "size")}`;
  if (response.status !== 206 || response.headers.get("content-range") !== expected ||
      response.headers.get("etag") !== first(answer, "if-match")) {
    if (response.body) await response.body.cancel();
    return {};
  }
  return { body: response.body };
}

async function sendSpans(env, answer, spans, firstFile, writable) {
  const writer = () => writable.getWriter();
  let pending = firstFile;
  try {
    for (const [kind, value] of spans) {
      if (kind === "span-held") {
        const w = writer();
        await w.write(value);
        w.releaseLock();
        continue;
      }
      const [offset, length] = textOf(value).split(" ").map(Number);
      const part = pending ?? await fetchSpan(env, answer, offset, length);
      pending = null;
      if (!part.body) throw new Error("the stub changed on the origin during the download");
      await part.body.pipeTo(writable, { preventClose: true });
    }
    await writable.close();
  } catch (error) {
    // The client sees a download cut short, never a mix of two versions.
    await writable.abort(error).catch(() => {});
  }
}

async function answer(request, env, ctx) {
  for (let attempt = 0; ; attempt++) {
    const fields = requestFields(request, env, attempt);
    let out = decide(fields);
    for (let fetches = 0; first(out, "fetch") !== undefined; fetches++) {
      if (fetches === MOST_FETCHES) throw new Error("the module kept asking for parts");
      await fetchPart(env, out, fields);
      out = decide(fields);
    }
    if (first(out, "restart") !== undefined) continue;

    const status = Number(first(out, "status"));
    const length = Number(first(out, "content-length"));
    const headers = new Headers();
    for (const [name, value] of out) {
      if (name !== "header") continue;
      const text = textOf(value);
      const colon = text.indexOf(": ");
      headers.append(text.slice(0, colon), text.slice(colon + 2));
    }
    headers.set("Date", new Date().toUTCString());
    headers.set("Content-Length", String(length));
    const spans = out.filter(([name]) => name.startsWith("span-"));
    if (request.method === "HEAD" || spans.length === 0) {
      return new Response(null, { status, headers });
    }
    // The first range of the origin is asked for before the answer starts: a stub replaced
    // in the meantime still means starting over (the module says when to give up) rather
    // than cutting the download.
    const fileSpan = spans.find(([name]) => name === "span-file");
    let firstFile = null;
    if (fileSpan !== undefined) {
      const [offset, size] = textOf(fileSpan[1]).split(" ").map(Number);
      firstFile = await fetchSpan(env, out, offset, size);
      if (!firstFile.body) continue;
    }
    const { readable, writable } = new FixedLengthStream(length);
    ctx.waitUntil(sendSpans(env, out, spans, firstFile, writable));
    return new Response(readable, { status, headers });
  }
}

export default {
  async fetch(request, env, ctx) {
    try {
      return await answer(request, env, ctx);
    } catch (error) {
      return new Response(`the edge could not answer: ${error.message}\n`, {
        status: 502, headers: { "Content-Type": "text/plain; charset=utf-8",
          "Cache-Control": "no-store" } });
    }
  },
};
