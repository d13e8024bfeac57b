// The file-exists dialog of the main page, on a small fake of the dialog element
// whose close event comes one task after close(), as a browser's does.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const source = fs.readFileSync(path.join(root, 'frontend/src/main/capture-file-exists-dialog.js'), 'utf8');

class FakeElement {
  constructor(id) {
    this.id = id;
    this.listeners = {};
    this.textContent = '';
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
  dispatch(type, target = this) {
    for (const fn of this.listeners[type] || []) fn({ type, target });
  }
  click() {
    this.dispatch('click');
  }
}
class FakeButton extends FakeElement {}
class FakeDialog extends FakeElement {
  constructor(id) {
    super(id);
    this.open = false;
  }
  showModal() {
    this.open = true;
  }
  close() {
    if (!this.open) return;
    this.open = false;
    setTimeout(() => this.dispatch('close'), 0);
  }
}

function loadDialog() {
  const elements = {};
  const add = (el) => (elements[el.id] = el);
  const dialog = add(new FakeDialog('capture-file-exists-dialog'));
  add(new FakeElement('capture-file-exists-panel'));
  add(new FakeElement('capture-file-exists-name'));
  for (const id of ['overwrite', 'append', 'skip']) add(new FakeButton(`capture-file-exists-${id}`));
  const answers = [];
  let prompt = null;
  let closed = null;
  const window = {
    captureFileExists: {
      respond: (requestId, action) => answers.push([requestId, action]),
      onPrompt: (handler) => (prompt = handler),
      onClosed: (handler) => (closed = handler),
    },
    addEventListener() {},
  };
  const context = {
    window,
    document: { getElementById: (id) => elements[id] || null },
    HTMLDialogElement: FakeDialog,
    HTMLButtonElement: FakeButton,
    Promise,
  };
  vm.runInNewContext(source, context);
  for (const block of window.pixtroveMainPageBlocks) block.setup();
  return { elements, dialog, answers, prompt: (payload) => prompt(payload), closed: (payload) => closed(payload) };
}

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 5));

describe('capture file-exists dialog', () => {
  it('answers each prompt once: a button, or "skip" when closed another way', async () => {
    const d = loadDialog();
    d.prompt({ requestId: 'a', fileName: ' Shot.png ' });
    assert.equal(d.dialog.open, true);
    assert.equal(d.elements['capture-file-exists-name'].textContent, 'Shot.png');
    d.elements['capture-file-exists-append'].click();
    await nextTask();
    d.prompt({ requestId: 'b', fileName: 'Shot.png' });
    d.dialog.close(); // Escape
    await nextTask();
    assert.deepEqual(d.answers, [['a', 'append_number'], ['b', 'skip']]);
  });

  it('a prompt that comes before the last answer\'s close event keeps its dialog and its answer', async () => {
    const d = loadDialog();
    d.prompt({ requestId: 'a', fileName: 'Shot.png' });
    d.elements['capture-file-exists-overwrite'].click();
    d.prompt({ requestId: 'b', fileName: 'Shot (2).png' });
    await nextTask();
    assert.equal(d.dialog.open, true, 'the second question is still asked');
    d.elements['capture-file-exists-append'].click();
    await nextTask();
    assert.deepEqual(d.answers, [['a', 'overwrite'], ['b', 'append_number']]);
  });

  it('closes without an answer when the back end ends the prompt, and ignores another prompt\'s end', async () => {
    const d = loadDialog();
    d.prompt({ requestId: 'a', fileName: 'Shot.png' });
    d.closed({ requestId: 'other' });
    assert.equal(d.dialog.open, true);
    d.closed({ requestId: ' a ' });
    assert.equal(d.dialog.open, false);
    await nextTask();
    d.elements['capture-file-exists-overwrite'].click(); // late: nothing pending
    await nextTask();
    assert.deepEqual(d.answers, []);
    d.prompt({ requestId: 'b', fileName: 'Shot.png' });
    d.elements['capture-file-exists-skip'].click();
    await nextTask();
    assert.deepEqual(d.answers, [['b', 'skip']]);
  });
});
