// A desktop-like picture for the region overlay's completion: a gradient under small
// coloured blocks, so its PNG has a real size. Answers page-side code that evaluates
// to the picture's PNG data URL; `shift` changes the blocks' colours.
export const pictureDataUrl = ({ width, height, blocks, shift = 0 }) => `(() => {
  const c = document.createElement('canvas'); c.width = ${width}; c.height = ${height};
  const g = c.getContext('2d');
  const grad = g.createLinearGradient(0, 0, ${width}, ${height});
  grad.addColorStop(0, '#1e3a8a'); grad.addColorStop(1, '#f59e0b');
  g.fillStyle = grad; g.fillRect(0, 0, ${width}, ${height});
  for (let k = 0; k < ${blocks}; k++) {
    g.fillStyle = 'hsl(' + ((k + ${shift}) * 37 % 360) + ',70%,50%)';
    g.fillRect((k * 97) % ${width - 20}, (k * 53) % ${height - 20}, 20, 12);
  }
  return c.toDataURL('image/png'); })()`;
