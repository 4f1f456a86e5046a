// The tools of GitHub's server that this app uses, and the two of them that merge and delete: the core
// refuses every other name, and the risky pair unless the account allows merging and deleting. The chat
// offers only these, and the detail view marks the server's other tools as not used.
export const kGitHubId = 'github';

export const kGitHubTools: readonly string[] = [
  'get_me',
  'search_repositories',
  'get_file_contents',
  'list_commits',
  'search_code',
  'list_issues',
  'search_issues',
  'issue_read',
  'list_pull_requests',
  'pull_request_read',
  'issue_write',
  'add_issue_comment',
  'create_pull_request',
  'list_branches',
  'create_branch',
  'push_files',
  'delete_file',
  'update_pull_request',
  'update_pull_request_branch',
  'pull_request_review_write',
  'merge_pull_request',
  'create_repository',
  'fork_repository',
];

export const kGitHubRisky: readonly string[] = ['merge_pull_request', 'delete_file'];

export const kRiskyRefused =
  'Merging and deleting are turned off for this account: turn on "Allow merging and deleting" in Settings → Connectors.';
export const notUsedByApp = (tool: string) => `${tool} isn't one of the tools this app uses.`;
export const kStopped = 'Stopped.';
