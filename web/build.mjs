// Builds the page bundle into dist/: js/main.js as one classic script (IIFE, source map),
// css/app.css with the plot library's styles, the licences of the shipped libraries (as files,
// and in the bundle for the About view) and the favicon, the application's icon.
// A file: page in the desktop window runs classic scripts only, so the modules are bundled.
//
//   node build.mjs [--outdir DIR] [--entry FILE] [--name BASENAME]
// The defaults build the shipped page; tests build a preview page with another entry.
import { copyFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    outdir: { type: 'string', default: join(here, 'dist') },
    entry: { type: 'string', default: join(here, 'js', 'main.js') },
    name: { type: 'string', default: 'app' },
  },
});
const outdir = resolve(values.outdir);

// Libraries whose code or files end up in the bundle, with the names the About view shows;
// each one's licence ships beside the bundle and inside it.
const SHIPPED = [
  ['preact', 'Preact'],
  ['htm', 'htm'],
  ['@preact/signals', 'Preact Signals'],
  ['@preact/signals-core', 'Preact Signals Core'],
  ['uplot', 'uPlot'],
  ['@fontsource-variable/noto-sans-thai', 'Noto Sans Thai'],
];

// [{ name, package, version, license, text }] of the shipped libraries, from their packages.
async function shippedLibraries() {
  const list = [];
  for (const [name, title] of SHIPPED) {
    const pkgDir = join(here, 'node_modules', name);
    const pkg = JSON.parse(await readFile(join(pkgDir, 'package.json'), 'utf8'));
    const text = await readFile(join(pkgDir, 'LICENSE'), 'utf8');
    list.push({ name: title, package: name, version: pkg.version, license: pkg.license, text });
  }
  return list;
}

async function licences(libraries) {
  const dir = join(outdir, 'licenses');
  await mkdir(dir, { recursive: true });
  const notice = ['Third-party software in app.js and app.css:', ''];
  for (const lib of libraries) {
    const target = `${lib.package.replace('/', '__')}-LICENSE.txt`;
    await writeFile(join(dir, target), lib.text);
    notice.push(`${lib.package} ${lib.version} (${lib.license}): licenses/${target}`);
  }
  await writeFile(join(outdir, 'THIRD-PARTY.txt'), notice.join('\n') + '\n');
}

try {
  // Loaded here so that missing packages end in the hint below rather than a stack trace.
  const { build } = await import('esbuild');
  const libraries = await shippedLibraries();
  await build({
    entryPoints: { [values.name]: resolve(values.entry) },
    outdir,
    bundle: true,
    format: 'iife',
    sourcemap: true,
    target: ['es2020'],
    minify: true,
    legalComments: 'linked',
    // The list js/third-party.js exports.
    define: { QIRO_THIRD_PARTY: JSON.stringify(libraries) },
    logLevel: 'warning',
  });
  await build({
    entryPoints: { app: join(here, 'css', 'app.css') },
    outdir,
    bundle: true,
    // Fonts are copied beside the style sheet under a name that changes with their content.
    loader: { '.woff2': 'file' },
    minify: true,
    logLevel: 'warning',
  });
  await licences(libraries);
  await copyFile(join(here, '..', 'packaging', 'qiro-config.svg'), join(outdir, 'favicon.svg'));
} catch (e) {
  if (e.code === 'ERR_MODULE_NOT_FOUND' || e.code === 'ENOENT') {
    console.error(`${e.message}\nThe page's npm packages are missing: run scripts/install-deps.`);
  } else {
    console.error(e.message);
  }
  process.exit(1);
}
