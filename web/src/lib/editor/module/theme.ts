// Monaco themes built from the page's CSS custom properties, so the editor
// follows the page's theme.

import { monaco } from './monaco';

let canvasCtx: CanvasRenderingContext2D | null | undefined;

/** Any CSS colour as #rrggbb, through a canvas fill style; as read when that cannot be done. */
export function normaliseColor(value: string): string {
  const v = value.trim();
  if (v === '') return v;
  if (canvasCtx === undefined) {
    try {
      canvasCtx = document.createElement('canvas').getContext('2d');
    } catch {
      canvasCtx = null;
    }
  }
  if (!canvasCtx) return v;
  canvasCtx.fillStyle = '#000000';
  canvasCtx.fillStyle = v;
  const out = String(canvasCtx.fillStyle);
  return out.startsWith('#') ? out : v;
}

export function themeName(): 'quelt-dark' | 'quelt-light' {
  return document.documentElement.getAttribute('data-theme') === 'light' ? 'quelt-light' : 'quelt-dark';
}

export function applyQueltTheme(): void {
  const name = themeName();
  const css = getComputedStyle(document.documentElement);
  const raw = (v: string) => css.getPropertyValue(v).trim();
  const c = (v: string) => normaliseColor(raw(v));
  const tok = (v: string) => c(v).replace(/^#/, '');

  const base: { token: string; foreground: string; fontStyle?: string }[] = [
    ...['keyword', 'keyword.scope', 'operator.keyword'].map((t) => ({ token: t, foreground: tok('--cm-keyword'), fontStyle: 'bold' })),
    ...['string', 'string.escape'].map((t) => ({ token: t, foreground: tok('--cm-string') })),
    { token: 'number', foreground: tok('--cm-number') },
    { token: 'comment', foreground: tok('--cm-comment'), fontStyle: 'italic' },
    ...['operator', 'delimiter'].map((t) => ({ token: t, foreground: tok('--cm-operator') })),
    ...['predefined', 'variable'].map((t) => ({ token: t, foreground: tok('--cm-func') })),
    ...['type', 'identifier.quote', 'key'].map((t) => ({ token: t, foreground: tok('--cm-type') })),
  ];
  const rules = base.flatMap((r) => [r, { ...r, token: `${r.token}.sql` }]);

  monaco.editor.defineTheme(name, {
    base: name === 'quelt-light' ? 'vs' : 'vs-dark',
    inherit: true,
    rules,
    colors: {
      'editor.background': c('--bg'),
      'editor.foreground': c('--text'),
      'editorCursor.foreground': c('--accent'),
      'editor.selectionBackground': c('--accent-dim'),
      'editor.findMatchBackground': raw('--find-match'),
      'editor.findMatchHighlightBackground': raw('--find-match-hl'),
      'editor.lineHighlightBackground': c('--row-hover'),
      'editor.lineHighlightBorder': '#00000000',
      'editorLineNumber.foreground': c('--muted'),
      'editorLineNumber.activeForeground': c('--text'),
      'editorBracketMatch.border': c('--accent'),
      'editorWidget.background': c('--panel'),
      'editorWidget.border': c('--border'),
      'editorWidget.foreground': c('--text'),
      'editorSuggestWidget.background': c('--panel'),
      'editorSuggestWidget.border': c('--border'),
      'editorSuggestWidget.foreground': c('--text'),
      'editorSuggestWidget.selectedBackground': c('--accent'),
      'editorSuggestWidget.selectedForeground': '#ffffff',
      'input.background': c('--panel-2'),
      'input.foreground': c('--text'),
      'scrollbarSlider.background': c('--border'),
      'scrollbarSlider.hoverBackground': c('--muted'),
      'scrollbarSlider.activeBackground': c('--muted'),
      'editor.placeholder.foreground': c('--muted'),
      'quickInput.background': c('--panel'),
      'quickInput.foreground': c('--text'),
      'quickInputList.focusBackground': c('--accent-dim'),
      'menu.background': c('--panel'),
      'menu.foreground': c('--text'),
      'menu.selectionBackground': c('--accent-dim'),
      'menu.border': c('--border'),
    },
  });
  monaco.editor.setTheme(name);
}
