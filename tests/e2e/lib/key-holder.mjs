// Another program holding a key combination (an X client's grab) until it is stopped.
import { spawn } from 'node:child_process';
import path from 'node:path';

export async function holdCombination(accelerator) {
  const holder = path.join(path.dirname(process.env.PIXTROVE_BIN), 'tools', 'pixtrove-key-holder');
  const proc = spawn(holder, [accelerator], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    proc.stdout.once('data', (d) => (String(d).startsWith('held') ? resolve() : reject(new Error(String(d)))));
    proc.once('exit', (code) => reject(new Error(`key holder exited with ${code}`)));
  });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  return {
    stop() {
      proc.stdin.end();
      return exited;
    },
  };
}
