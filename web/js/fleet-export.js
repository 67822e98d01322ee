// The fleet table's rows as a CSV file, saved where the user chooses (or offered as a
// download in the browser window), with the outcome as a toast.
import { t } from './i18n.js';
import { saveTextFile } from './save-file.js';
import { toast } from './state.js';

// The file name offered: the day's date, so that exports of different days sit side by side.
export function csvFileName(now = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `qiro-fleet-${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.csv`;
}

export async function exportFleetCsv(text, save = saveTextFile) {
  const r = await save(csvFileName(), [t('fleet.csv_files'), t('fleet.all_files')], text, {
    title: t('fleet.export_title'),
  });
  if (r.success && !r.download) toast(t('fleet.exported', { name: r.file_name }));
  else if (!r.success && !r.cancelled) toast(r.error, false);
  return r;
}
