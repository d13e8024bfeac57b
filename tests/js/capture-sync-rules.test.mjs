import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const rules = require('../../frontend/src/main/capture-sync-rules.js');

// Texts as "key{name=value,…}", so the tests see the key and its placeholders.
const t = (key, vars) => (vars ? `${key}{${Object.entries(vars).map(([k, v]) => `${k}=${v}`).join(',')}}` : key);
const g = (name) => `settings.general.${name}`;

test('status texts by answer', () => {
  const cases = [
    [null, `${g('captureSyncError')}{detail=oauth.loginFailed}`],
    [[1], `${g('captureSyncError')}{detail=oauth.loginFailed}`],
    [{ ok: false, error: ' not_authenticated ' }, g('captureSyncNeedsLogin')],
    [{ ok: false, error: 'no_client' }, g('captureSyncNeedsLogin')],
    [{ ok: false, error: 'HTTP error: status 500' }, `${g('captureSyncError')}{detail=HTTP error: status 500}`],
    [{ ok: false, error: 7 }, `${g('captureSyncError')}{detail=unknown}`],
    [{ ok: true, fullySynced: true, cloudLibraryTotal: 0 }, g('captureSyncFullySynced')],
    [{ ok: true, fullySynced: true, cloudLibraryTotal: 120 },
      `${g('captureSyncFullySynced')}\n${g('captureSyncLibraryTotal')}{count=120}`],
    [{ ok: true, fullySynced: false, pendingToCloud: '2', pendingFromCloud: 3, pendingFromCloudVideos: 1, cloudLibraryTotal: 9 },
      [`${g('captureSyncPendingToCloud')}{count=0}`, `${g('captureSyncPendingFromCloud')}{count=3}`,
        `${g('captureSyncPendingVideosSuffix')}{count=1}`, `${g('captureSyncLibraryTotal')}{count=9}`].join('\n')],
  ];
  for (const [answer, text] of cases) assert.equal(rules.statusText(answer, t), text, JSON.stringify(answer));
});

test('buttons follow the run, the sign-in and the counts', () => {
  const status = (toCloud, fromCloud) => ({ ok: true, pendingToCloud: toCloud, pendingFromCloud: fromCloud });
  const cases = [
    [{ running: true, signedIn: true, status: status(1, 1) }, [false, false, false, false]],
    [{ running: false, signedIn: false, status: status(1, 1) }, [true, false, false, false]],
    [{ running: false, signedIn: true, status: null }, [true, false, false, false]],
    [{ running: false, signedIn: true, status: { ok: false } }, [true, false, false, false]],
    [{ running: false, signedIn: true, status: status(0, 3) }, [true, false, true, true]],
    [{ running: false, signedIn: true, status: status(2, 0) }, [true, true, false, true]],
    [{ running: false, signedIn: true, status: status(0, 0) }, [true, false, false, false]],
  ];
  for (const [state, want] of cases) {
    const got = rules.buttonStates(state);
    assert.deepEqual([got.check, got.upload, got.download, got.both], want, JSON.stringify(state));
  }
});

test('progress and run results', () => {
  assert.equal(rules.progressText({ phase: 'upload', done: 1, total: 2 }, t), `${g('captureSyncProgressUpload')}{done=1,total=2}`);
  assert.equal(rules.progressText({ phase: 'download', done: 0, total: 'x' }, t), `${g('captureSyncProgressDownload')}{done=0,total=0}`);
  assert.equal(rules.progressText({ phase: 'complete' }, t), null);
  assert.deepEqual(rules.runOutcome({ ok: false, error: 'busy' }, t), { status: `${g('captureSyncError')}{detail=busy}` });
  assert.deepEqual(rules.runOutcome({ ok: false, error: 'cancelled', downloadedOk: 1 }, t), { status: g('captureSyncCancelled') });
  assert.deepEqual(rules.runOutcome('nope', t), {});
  assert.deepEqual(rules.runOutcome({ ok: true, uploadedOk: 2, uploadedFail: 1, downloadedOk: 3 }, t), {
    progress: `${g('captureSyncDone')}{upOk=2,upSkip=0,upFail=1,downOk=3,downSkip=0,downFail=0}`,
  });
  assert.equal(rules.rejectionText(new Error('gone')), 'gone');
  assert.equal(rules.rejectionText('plain'), 'plain');
});
