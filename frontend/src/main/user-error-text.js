'use strict';
// What a failure means for the user, in the interface language: the back end's own
// error text ("HTTP error: status 500", FFmpeg's output, a library's message) is for
// the log, where the back end has written it; a toast says what happened and what
// to do. Installs `window.pixtroveUserErrorText`; module export under Node.
(function (root) {
  // First match wins: the more telling causes come before the broader ones.
  const CAUSES = [
    // An upload the back end refused for what the file is or where it lies.
    ['notSentBackupFolder', /^(IO error: )?not sent: .*imported backup/i],
    ['notSentLeadsOut', /^(IO error: )?not sent: .*leads out of the save folder/i],
    ['notSent', /^(IO error: )?not sent: /i],
    ['updateSignature', /signature|signed version/i],
    ['diskFull', /no space left|disk (is )?full|enospc|quota exceeded/i],
    ['signedOut', /not authenticated|no active session|status 401\b|status 403\b|unauthori[sz]ed/i],
    ['serviceFailed', /status 5\d\d\b/i],
    ['serviceRefused', /status 4\d\d\b/i],
    ['network', /^HTTP error:|could not (connect|resolve)|couldn't (connect|resolve)|timed? ?out|connection|network|ssl|tls/i],
    ['permission', /permission denied|eacces|eperm|read-only file system/i],
    ['ffmpegMissing', /ffmpeg not found/i],
    ['missingFile', /no such file|not found|does not exist/i],
    ['encoder', /encoder|ffmpeg|video record error/i],
  ];

  // The cause's key under "errors.", for a raw error text.
  function errorCause(detail) {
    const text = typeof detail === 'string' ? detail : detail && typeof detail.message === 'string' ? detail.message : '';
    if (!text.trim()) return 'generic';
    const found = CAUSES.find(([, pattern]) => pattern.test(text));
    return found ? found[0] : 'generic';
  }

  // `t` is the page's translator; it answers the key itself when the bundle lacks it.
  function userErrorText(detail, t) {
    const key = `errors.${errorCause(detail)}`;
    const text = typeof t === 'function' ? t(key) : '';
    return text && text !== key ? text : 'Something went wrong. The log has the details.';
  }

  const api = { errorCause, userErrorText };
  if (root) root.pixtroveUserErrorText = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
