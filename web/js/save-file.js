// Saving text the page made (a log, a table, a backup) as a file, the same call in every
// window: the desktop window and a headless client show their save dialog and the text is
// written where the user chose; the browser window answers that the page's own browser saves
// it, and the page offers the text as a download.
import { callOn, pageTransport } from './transport.js';

// Offers the text as a download named `name` (a Blob link the browser saves).
export function downloadText(text, name, { doc = globalThis.document, urls = globalThis.URL } = {}) {
  const url = urls.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const a = doc.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  doc.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => urls.revokeObjectURL(url), 10000)?.unref?.();
}

// Asks where to save and saves the text there. Resolves with
//   { success: true, file_path, file_name, bytes }  written to the chosen file,
//   { success: true, download: true, file_name }    offered as a download,
//   { success: false, cancelled: true }             the user cancelled,
//   { success: false, error }                       the numbered error, or why the call failed.
// `title` is the dialog's title in the page's language; `fileTypes` are filters such as
// "CSV (*.csv)".
export async function saveTextFile(
  defaultName,
  fileTypes,
  text,
  { transport = pageTransport, title = null, download = downloadText } = {},
) {
  const failed = (e) => ({ success: false, error: e.message });
  const choice = await callOn(transport, 'save_file_dialog', defaultName, fileTypes, title).catch(failed);
  if (!choice || !choice.success) return choice ?? { success: false, error: 'No answer' };
  if (choice.download) {
    download(text, defaultName);
    return { success: true, download: true, file_name: defaultName };
  }
  const written = await callOn(transport, 'write_text_file', choice.file_path, text).catch(failed);
  return written.success ? { ...written, file_name: choice.file_name } : written;
}
