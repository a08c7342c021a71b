// Until the settings area's own page is in the application, this mounts the camera, storage and import
// pages at their addresses with a stand-in for the area (no working copy of the settings).
export async function standInSettings(page) {
  await page.evaluate(async () => {
    const app = await import('/js/app.js');
    if (app.pages.SettingsPage) return;
    const { html } = await import('/vendor/preact-htm.js');
    const lib = await import('/js/lib.js');
    const files = { cameras: ['cameras', 'CamerasSettings'], storage: ['storage', 'StorageSettings'], import: ['import', 'ImportSettings'] };
    const comps = {};
    for (const [tab, [file, name]] of Object.entries(files)) comps[tab] = (await import(`/js/pages/${file}.js`))[name];
    app.pages.SettingsPage = ({ tab, sub }) => {
      const C = comps[tab];
      return html`<div class="page">${C && html`<${C} sub=${sub} settings=${null} />`}</div>`;
    };
    lib.set({});
  });
}
