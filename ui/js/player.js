// Placeholder until the live player element lands: the pages import this file for its side effect
// (defining <wv-player>); without it the element stays an empty box of the size the page gives it.
export const hevcOK = () => false;
