// Style sheet compiler settings: `npm run css` turns src/input.css into src/app.css,
// keeping only the utility classes that the pages and scripts use.
module.exports = {
  content: ['./src/**/*.html', './src/**/*.js'],
  theme: {
    extend: {
      colors: {
        primary: 'rgb(var(--primary-rgb) / <alpha-value>)',
      },
      zIndex: {
        titlebar: '2147483647',
        toast: '100050',
        'context-menu': '100010',
        viewer: '99999',
        overlay: '10000',
      },
    },
  },
  plugins: [],
};
