// Encrypts or decrypts with the npm age-encryption implementation, for interoperability tests.
//   node age_tool.mjs encrypt <recipient>...   plaintext on stdin, age file on stdout
//   node age_tool.mjs decrypt <identity-file>  age file on stdin, plaintext on stdout
// The identity file holds one AGE-SECRET-KEY-1... line (comments allowed), like age -i.
import { readFileSync } from "node:fs";
import { Decrypter, Encrypter } from "age-encryption";

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return new Uint8Array(Buffer.concat(chunks));
}

async function main() {
  const [mode, ...args] = process.argv.slice(2);
  const input = await readStdin();
  let output;
  if (mode === "encrypt" && args.length > 0) {
    const e = new Encrypter();
    for (const r of args) e.addRecipient(r);
    output = await e.encrypt(input);
  } else if (mode === "decrypt" && args.length === 1) {
    const d = new Decrypter();
    for (const line of readFileSync(args[0], "utf8").split("\n")) {
      if (line.startsWith("AGE-SECRET-KEY-")) d.addIdentity(line.trim());
    }
    output = await d.decrypt(input);
  } else {
    throw new Error("usage: age_tool.mjs encrypt <recipient>... | decrypt <identity-file>");
  }
  await new Promise((resolve, reject) =>
    process.stdout.write(Buffer.from(output), (err) => (err ? reject(err) : resolve())));
}

main().catch((err) => {
  process.stderr.write(`${err && err.message ? err.message : err}\n`);
  process.exit(1);
});
