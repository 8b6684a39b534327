// The body of a download ({"filename", "content"}) built from pieces of the
// file's text. A large export is never one string: each piece is escaped
// as JSON on its own and the pieces are gathered in a Blob, which the
// browser keeps outside the page's heap and sends as it is.

/** Escaped text gathered before it moves into the Blob. */
const FOLD_CHARS = 4 << 20;

export class DownloadBody {
  private blob = new Blob([]);
  private parts: string[] = [];
  private pending = 0;

  constructor(filename: string) {
    this.parts.push(`{"filename":${JSON.stringify(filename)},"content":"`);
  }

  /** Appends text to the content. A piece must not end inside a surrogate pair. */
  add(text: string): void {
    if (text === '') return;
    const escaped = JSON.stringify(text).slice(1, -1);
    this.parts.push(escaped);
    this.pending += escaped.length;
    if (this.pending >= FOLD_CHARS) this.fold();
  }

  /** The whole body; the builder is done with. */
  finish(): Blob {
    this.parts.push('"}');
    this.fold();
    return this.blob;
  }

  private fold(): void {
    this.blob = new Blob([this.blob, ...this.parts], { type: 'application/json' });
    this.parts = [];
    this.pending = 0;
  }
}
