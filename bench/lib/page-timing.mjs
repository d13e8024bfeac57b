// Timing helpers shared by the benchmarks that drive the main page.

export const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The median of `runs` settings_get round trips from the page, one after the other,
// timed in the page.
export async function settingsGetMs(page, runs) {
  const times = await page.evaluate(`(async () => {
    const out = [];
    for (let i = 0; i < ${runs}; i += 1) {
      const t0 = performance.now();
      await __APP_SHELL__.core.invoke('settings_get');
      out.push(performance.now() - t0);
    }
    return out;
  })()`);
  return median(times);
}
