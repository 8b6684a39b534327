// The commented template of the global settings file: every known key with
// its label, description, options and default, commented out unless the file
// sets it. Keys the page does not know are carried over unchanged, so the
// keys other parts of the system keep in the file survive a rewrite.

import { parseSettingsText } from './jsonc';
import { categoriesOf, settingsRegistry, validateSetting, type SettingEntry } from './registry';

export const TEMPLATE_TITLE = 'Quelt global settings (JSONC)';

const has = (o: Record<string, unknown>, k: string) => Object.prototype.hasOwnProperty.call(o, k);

function member(key: string, value: unknown): string {
  return `${JSON.stringify(key)}: ${JSON.stringify(value)},`;
}

export function buildSettingsTemplate(
  values: Record<string, unknown>,
  registry: SettingEntry[] = settingsRegistry,
): string {
  const lines: string[] = [
    `// ${TEMPLATE_TITLE}`,
    '// Line (//) and block (/* */) comments are allowed in this file.',
    '// To change a setting, uncomment its line and edit the value; it applies as soon as the file is saved.',
    '// A line left commented keeps its default.',
    '{',
  ];
  const known = new Set(registry.map((e) => e.key));
  categoriesOf(registry).forEach((cat, ci) => {
    if (ci > 0) lines.push('');
    lines.push(`  // === ${cat} ===`);
    for (const e of registry) {
      if (e.category !== cat) continue;
      lines.push('');
      lines.push(`  // ${e.label}`);
      lines.push(`  // ${e.description}`);
      if (e.type === 'enum' && e.options?.length) lines.push(`  // Options: ${e.options.join(', ')}`);
      lines.push(`  // Default: ${JSON.stringify(e.default)}`);
      if (!has(values, e.key)) {
        lines.push(`  // ${member(e.key, e.default)}`);
        continue;
      }
      // A value the user wrote stays as written, valid or not: commenting out
      // a bad value would throw away what they typed. Resolution ignores it
      // and the page reports it.
      const problem = validateSetting(e, values[e.key]);
      if (problem) lines.push(`  // Not allowed (${problem}); the default applies until it is fixed.`);
      lines.push(`  ${member(e.key, values[e.key])}`);
    }
  });
  const others = Object.keys(values).filter((k) => !known.has(k));
  if (others.length) {
    lines.push('');
    for (const k of others) lines.push(`  ${member(k, values[k])}`);
  }
  lines.push('}', '');
  return lines.join('\n');
}

export type TemplateDecision =
  | { write: false; reason: 'documented' | 'settings-error' | 'unparsable' }
  | { write: true; text: string };

/**
 * Whether the global file may be replaced by the template, and with what.
 * Never while the last settings reply carried an error or the file's own text
 * does not parse: the template would then be built from nothing and every key
 * the user set would be lost. The template is built from the file's own
 * members, not from what the page last loaded.
 */
export function decideSettingsTemplate(
  fileText: string,
  lastReplyHadError: boolean,
  registry: SettingEntry[] = settingsRegistry,
): TemplateDecision {
  if (fileText.includes(TEMPLATE_TITLE)) return { write: false, reason: 'documented' };
  if (lastReplyHadError) return { write: false, reason: 'settings-error' };
  const parsed = parseSettingsText(fileText);
  if (!parsed.ok) return { write: false, reason: 'unparsable' };
  return { write: true, text: buildSettingsTemplate(parsed.values, registry) };
}
