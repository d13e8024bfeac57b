// Fixtures of the backup tests: a stored ZIP archive made in the test, so a backup can
// name anything at all (links, climbing names, hidden files) without a ZIP tool's
// opinions; history entries; the user's own files; answers for the dialogs; the import.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { invoke } from './app.mjs';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};

// A stored (uncompressed) ZIP of [name, bytes] pairs, any names at all.
export function zipOf(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of files) {
    const data = Buffer.from(content);
    const nameBytes = Buffer.from(name);
    const crc = crc32(data);
    // Both headers hold version, UTF-8 flag, CRC, sizes and name length, at their own offsets.
    const header = (size, signature, at) => {
      const b = Buffer.alloc(size);
      b.writeUInt32LE(signature, 0);
      b.writeUInt16LE(20, at);
      b.writeUInt16LE(0x0800, at + 2);
      b.writeUInt32LE(crc, at + 10);
      b.writeUInt32LE(data.length, at + 14);
      b.writeUInt32LE(data.length, at + 18);
      b.writeUInt16LE(nameBytes.length, at + 22);
      return b;
    };
    const local = header(30, 0x04034b50, 4);
    const central = header(46, 0x02014b50, 6);
    central.writeUInt16LE(0x031e, 4);
    central.writeUInt32LE((0o100644 << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// A history entry for `file`, the i-th of its history.
export const historyEntry = (file, i) => ({
  id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
  path: file,
  fileName: path.basename(file),
  createdAt: '2026-01-01T10:00:00+00:00',
  filetype: file.endsWith('.mp4') ? 'video/mp4' : 'image/png',
});

// Each dialog kind answers from a file the test writes before the click.
export function dialogAnswers(sandbox) {
  const files = {
    save: path.join(sandbox.root, 'save-answer'),
    open: path.join(sandbox.root, 'open-answer'),
    folder: path.join(sandbox.root, 'folder-answer'),
    question: path.join(sandbox.root, 'question-answer'),
  };
  for (const file of Object.values(files)) fs.writeFileSync(file, '');
  return {
    env: {
      PIXTROVE_TEST_SAVE_DIALOG_ANSWER: files.save,
      PIXTROVE_TEST_OPEN_DIALOG_ANSWER: files.open,
      PIXTROVE_TEST_FOLDER_DIALOG_ANSWER: files.folder,
      PIXTROVE_TEST_QUESTION_ANSWER: files.question,
    },
    answer: (kind, text) => fs.writeFileSync(files[kind], `${text}\n`),
  };
}

// The user's own files, by path below `home`; the answer checks them byte for byte.
export function userFiles(home, files) {
  for (const [rel, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(home, rel)), { recursive: true });
    fs.writeFileSync(path.join(home, rel), bytes);
  }
  return () => {
    for (const [rel, bytes] of Object.entries(files)) {
      assert.deepEqual(fs.readFileSync(path.join(home, rel)), Buffer.from(bytes), `${rel} kept byte for byte`);
    }
  };
}

export const importCommit = (page, payload) =>
  invoke(page, 'backup_import_commit', { payload: { acknowledgedWarnings: true, ...payload } });
