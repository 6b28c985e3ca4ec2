// Bundles the editor page: src/main.jsx with its libraries into OUTDIR/index.js and the style
// sheets it imports into OUTDIR/index.css, minified, for the agent to embed.
//
//   node build.mjs OUTDIR [--dev]      (--dev: not minified, with inline source maps)
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [outdir, mode] = process.argv.slice(2);
if (!outdir) {
  console.error("usage: node build.mjs OUTDIR [--dev]");
  process.exit(2);
}
if (!existsSync(join(here, "node_modules/esbuild/package.json"))) {
  console.error(`the editor's npm packages are missing in ${here}/node_modules: run scripts/setup`);
  process.exit(1);
}
const esbuild = await import("esbuild");
const dev = mode === "--dev";
try {
  await esbuild.build({
    absWorkingDir: here,
    entryPoints: { index: "src/main.jsx" },
    outdir,
    bundle: true,
    minify: !dev,
    sourcemap: dev ? "inline" : false,
    format: "iife",
    target: ["chrome110", "firefox110", "safari16"],
    jsx: "automatic",
    define: { "process.env.NODE_ENV": dev ? '"development"' : '"production"' },
    legalComments: "eof",
    logLevel: "warning",
  });
} catch {
  process.exit(1); // esbuild has printed the errors
}
