// Writes the .proto files of the named schemas, and of every schema they
// use, from the schema package, into the directory given: foxglove/NAME.proto,
// the layout their imports expect.
"use strict";
const fs = require("fs");
const path = require("path");
const { generateProto, foxgloveMessageSchemas, foxgloveEnumSchemas } = require("@foxglove/schemas/internal");

const [outDir, ...names] = process.argv.slice(2);
if (!outDir || names.length === 0) {
  console.error("usage: node write_protos.js OUT_DIR SCHEMA...");
  process.exit(2);
}

const written = new Set();
function write(name) {
  if (written.has(name)) return;
  const schema = foxgloveMessageSchemas[name];
  if (!schema) {
    console.error(`write_protos.js: the schema package has no message ${name}`);
    process.exit(1);
  }
  written.add(name);
  // Timestamp and Duration are protobuf's own, which protoc brings.
  for (const field of schema.fields)
    if (field.type.type === "nested" && field.type.schema.protoEquivalent === undefined) write(field.type.schema.name);
  const enums = Object.values(foxgloveEnumSchemas).filter((e) => e.parentSchemaName === name);
  const file = path.join(outDir, "foxglove", `${name}.proto`);
  const text = generateProto(schema, enums);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  // Left alone when unchanged, so that the build does not recompile.
  if (!fs.existsSync(file) || fs.readFileSync(file, "utf8") !== text) fs.writeFileSync(file, text);
}
names.forEach(write);
