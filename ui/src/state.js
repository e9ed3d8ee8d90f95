// The page's view state. Everything in it comes from backend answers; the page keeps nothing
// else between commands.
export const state = {
  status: null,
  projects: [],
  project: null,
  shown: new Set(),
  showAll: false,
  navExpanded: false,
  query: "",
  teams: [],
  teamId: null,
  teamMembers: [],
  update: null, // the last update record that offered a newer version
};

export function currentProjectId() {
  return state.project && state.project.project ? state.project.project.id : null;
}
