// The rules of the capture sync card that need no page: the status box's lines, the
// buttons' states, and the progress and result lines. `t(key, vars)` gives a text.
(function (root) {
  'use strict';

  const countOf = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

  const NEEDS_LOGIN = ['no_client', 'not_authenticated'];

  function errorCodeOf(answer) {
    const code = typeof answer.error === 'string' ? answer.error.trim() : '';
    return code || 'unknown';
  }

  // The status box's text for an answer of the status command.
  function statusText(answer, t) {
    if (!answer || typeof answer !== 'object' || Array.isArray(answer)) {
      return t('settings.general.captureSyncError', { detail: t('oauth.loginFailed') });
    }
    if (answer.ok !== true) {
      const code = errorCodeOf(answer);
      if (NEEDS_LOGIN.includes(code)) return t('settings.general.captureSyncNeedsLogin');
      return t('settings.general.captureSyncError', { detail: code });
    }
    const total = countOf(answer.cloudLibraryTotal);
    const lines = [];
    if (answer.fullySynced === true) {
      lines.push(t('settings.general.captureSyncFullySynced'));
    } else {
      lines.push(t('settings.general.captureSyncPendingToCloud', { count: countOf(answer.pendingToCloud) }));
      lines.push(t('settings.general.captureSyncPendingFromCloud', { count: countOf(answer.pendingFromCloud) }));
      const videos = countOf(answer.pendingFromCloudVideos);
      if (videos > 0) lines.push(t('settings.general.captureSyncPendingVideosSuffix', { count: videos }));
    }
    if (total > 0) lines.push(t('settings.general.captureSyncLibraryTotal', { count: total }));
    return lines.join('\n');
  }

  // Which of the four buttons are enabled.
  function buttonStates({ running, signedIn, status }) {
    if (running) return { check: false, upload: false, download: false, both: false };
    const usable = Boolean(signedIn && status && typeof status === 'object' && status.ok === true);
    const toCloud = usable && countOf(status.pendingToCloud) > 0;
    const fromCloud = usable && countOf(status.pendingFromCloud) > 0;
    return { check: true, upload: toCloud, download: fromCloud, both: toCloud || fromCloud };
  }

  // The progress line for an event of a running sync; null leaves it as it is.
  function progressText(event, t) {
    if (!event || typeof event !== 'object') return null;
    const vars = { done: countOf(event.done), total: countOf(event.total) };
    if (event.phase === 'upload') return t('settings.general.captureSyncProgressUpload', vars);
    if (event.phase === 'download') return t('settings.general.captureSyncProgressDownload', vars);
    return null;
  }

  // What a run's answer shows: {progress} after a run, {status} for a refusal, {} for no object.
  function runOutcome(answer, t) {
    if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return {};
    if (answer.ok === false && errorCodeOf(answer) === 'cancelled') return { status: t('settings.general.captureSyncCancelled') };
    if (answer.ok !== true) return { status: t('settings.general.captureSyncError', { detail: errorCodeOf(answer) }) };
    return {
      progress: t('settings.general.captureSyncDone', {
        upOk: countOf(answer.uploadedOk),
        upSkip: countOf(answer.uploadedSkipped),
        upFail: countOf(answer.uploadedFail),
        downOk: countOf(answer.downloadedOk),
        downSkip: countOf(answer.downloadedSkipped),
        downFail: countOf(answer.downloadedFail),
      }),
    };
  }

  const rejectionText = (error) => (error && typeof error === 'object' && 'message' in error ? String(error.message) : String(error));

  const api = { statusText, buttonStates, progressText, runOutcome, rejectionText };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.pixtroveCaptureSyncRules = api;
})(typeof window !== 'undefined' ? window : globalThis);
