// What the typed client programs share: the service's address from the
// command line, a list of named checks, and the report that sets the exit
// status. Node's own types are not installed; the one global used is declared.
declare const process: { argv: string[]; exitCode?: number };

export const service = process.argv[2] ?? 'http://127.0.0.1:8888';

export class Checks {
  private readonly failed: string[] = [];
  private count = 0;

  constructor(private readonly client: string) {}

  // Records `what` as failed unless `ok`.
  that(ok: boolean, what: string): void {
    this.count++;
    if (!ok) this.failed.push(what);
  }

  // Prints the failures and the tally; a failure fails the process.
  report(): void {
    for (const f of this.failed) console.log(`FAIL ${this.client}: ${f}`);
    console.log(`${this.client}: ${this.count - this.failed.length} of ${this.count} checks passed`);
    if (this.failed.length > 0) process.exitCode = 1;
  }
}

// True for text in Chinese script.
export const isChinese = (text: string | undefined): boolean => /[\u4e00-\u9fff]/.test(text ?? '');
