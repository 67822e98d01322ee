// The fleet table's rows as a CSV file, saved where the user chooses (or offered as a
// download in the browser window), with the outcome as a toast.
import { fileStamp } from './format.js';
import { message, t } from './i18n.js';
import { saveTextFile } from './save-file.js';

// The file name offered carries the date and time, so that exports sit side by side.
export const csvFileName = (now = new Date()) => `qiro-fleet-${fileStamp(now)}.csv`;

// toast and transport: the app state's, where the outcome is told and the file saved.
export async function exportFleetCsv(text, { toast, transport, save = saveTextFile }) {
  const r = await save(csvFileName(), [t('fleet.csv_files'), t('fleet.all_files')], text, {
    transport,
    title: t('fleet.export_title'),
  });
  if (r.success && !r.download) toast(message('files.saved', { name: r.file_name }));
  else if (!r.success && !r.cancelled) toast(r.error, false);
  return r;
}
