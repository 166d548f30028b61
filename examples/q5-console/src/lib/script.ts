// Command scripts: a text file with one command per line, sent to "rxtx" in order.
import { parsePayload, type PayloadFormat } from "./bytes";

export interface ScriptCommand {
  /** 1-based line number in the file. */
  line: number;
  bytes: Uint8Array;
}

export interface Script {
  commands: ScriptCommand[];
  errors: string[];
}

/**
 * One command per line, hex by default; a line starting "base64:" is Base64. Blank lines and
 * lines starting with "#" are skipped. Every bad line is reported with its number.
 */
export function parseScript(text: string): Script {
  const commands: ScriptCommand[] = [];
  const errors: string[] = [];
  text.split(/\r\n|\r|\n/).forEach((raw, index) => {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) return;
    let format: PayloadFormat = "hex";
    let data = line;
    if (/^base64:/i.test(line)) {
      format = "base64";
      data = line.slice("base64:".length);
    }
    try {
      commands.push({ line: index + 1, bytes: parsePayload(data, format) });
    } catch (e) {
      errors.push(`Line ${index + 1}: ${(e as Error).message}`);
    }
  });
  return { commands, errors };
}
