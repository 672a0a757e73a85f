-- Every table the server reads, as the database must have them. Applied at every start, so each
-- statement must be safe to run again on a database that already has the tables.
-- The tables of sign-in sessions, refresh tokens, limits on guessing and the audit trail are also
-- created and completed by the server itself, with the same definitions.

-- Customer accounts. Soft-deleted rows keep their e-mail in the unique index. Addresses are
-- stored trimmed with ASCII letters in lower case and compared byte for byte (trailing blanks
-- included), so the unique index holds exactly one row per address.
CREATE TABLE IF NOT EXISTS `kelvra_customers` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `email` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  `password` VARCHAR(255),
  `first_name` VARCHAR(100),
  `last_name` VARCHAR(100),
  `role` VARCHAR(20) DEFAULT 'user',
  `provider` VARCHAR(20) DEFAULT 'local',
  `provider_id` VARCHAR(255),
  `avatar_url` VARCHAR(500),
  `is_active` BOOLEAN DEFAULT TRUE,
  `email_verified` BOOLEAN DEFAULT FALSE,
  `email_verification_token` VARCHAR(255),
  `email_verification_expires` DATETIME(3) NULL,
  `password_reset_token` VARCHAR(255),
  `password_reset_expires` DATETIME(3) NULL,
  `last_password_reset_request` DATETIME(3) NULL,
  `last_login_at` DATETIME(3) NULL,
  `lang` VARCHAR(10) DEFAULT 'en',
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  `deleted_at` DATETIME(3) NULL,
  `time_zone` VARCHAR(64) NULL,
  `pending_email` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL,
  `email_change_token` VARCHAR(255),
  `email_change_expires` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_customers_email` (`email`),
  KEY `idx_customers_deleted_at` (`deleted_at`),
  -- the verification and reset links look customers up by their pending token
  KEY `idx_customers_email_verification_token` (`email_verification_token`),
  KEY `idx_customers_password_reset_token` (`password_reset_token`),
  -- added by the server to a table made before (repository/account_repo.cpp)
  KEY `idx_customers_email_change_token` (`email_change_token`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Languages; maintained outside the server, which only reads them.
CREATE TABLE IF NOT EXISTS `kelvra_language` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `created_at` DATETIME(3) NOT NULL,
  `updated_at` DATETIME(3) NULL,
  `deleted_at` DATETIME(3) NULL,
  `name` VARCHAR(128) NOT NULL,
  `iso_code` VARCHAR(2) NOT NULL,
  `lang_code` VARCHAR(5) NOT NULL,
  `date_format` VARCHAR(32) NOT NULL,
  `date_format_short` VARCHAR(32) NOT NULL,
  `rtl` BOOLEAN NOT NULL DEFAULT 0,
  `is_default` BOOLEAN NOT NULL DEFAULT 0 COMMENT 'there should be only one default language',
  `active` BOOLEAN NOT NULL DEFAULT 1,
  `flag` VARCHAR(16) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_language_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Top-level groupings of translation texts (e.g. "Backend").
CREATE TABLE IF NOT EXISTS `kelvra_scopes` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_scopes_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Groupings inside a scope (e.g. "auth", "error"); one name is shared by all scopes.
CREATE TABLE IF NOT EXISTS `kelvra_components` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_components_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One text of one key in one language. `key` is a reserved word: always quote it.
CREATE TABLE IF NOT EXISTS `kelvra_translations` (
  `lang_id` BIGINT UNSIGNED NOT NULL,
  `scope_id` BIGINT UNSIGNED NOT NULL,
  `component_id` BIGINT UNSIGNED NOT NULL,
  `key` VARCHAR(255) NOT NULL,
  `data` TEXT NULL,
  PRIMARY KEY (`lang_id`, `scope_id`, `component_id`, `key`),
  KEY `idx_translations_scope_id` (`scope_id`),
  KEY `idx_translations_component_id` (`component_id`),
  CONSTRAINT `fk_translations_language` FOREIGN KEY (`lang_id`) REFERENCES `kelvra_language` (`id`)
    ON UPDATE RESTRICT ON DELETE RESTRICT,
  CONSTRAINT `fk_translations_scope` FOREIGN KEY (`scope_id`) REFERENCES `kelvra_scopes` (`id`)
    ON UPDATE RESTRICT ON DELETE RESTRICT,
  CONSTRAINT `fk_translations_component` FOREIGN KEY (`component_id`) REFERENCES `kelvra_components` (`id`)
    ON UPDATE RESTRICT ON DELETE RESTRICT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Which customer may see which tracker repository. A grant may be recorded twice; readers cope.
CREATE TABLE IF NOT EXISTS `customer_repo_accesses` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT UNSIGNED NOT NULL,
  `repo_id` BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_customer_repo_accesses_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The issue tracker's own tables, reduced to the columns the reports read. The tracker writes
-- them; the server never does. Times are whole seconds since the Unix epoch.
CREATE TABLE IF NOT EXISTS `repository` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `owner_name` VARCHAR(255) NOT NULL DEFAULT '',
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `user` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `full_name` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `issue` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `repo_id` BIGINT NOT NULL,
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `created_unix` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `IDX_issue_repo_id` (`repo_id`),
  KEY `IDX_issue_created_unix` (`created_unix`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `tracked_time` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `issue_id` BIGINT NOT NULL,
  `user_id` BIGINT NOT NULL,
  `created_unix` BIGINT NOT NULL DEFAULT 0,
  `time` BIGINT NOT NULL DEFAULT 0,
  `deleted` BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (`id`),
  KEY `IDX_tracked_time_issue_id` (`issue_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Sign-in sessions: one per sign-in, ended by deleting the row (its refresh tokens go after it).
CREATE TABLE IF NOT EXISTS `kelvra_sessions` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `customer_id` BIGINT UNSIGNED NOT NULL,
  `created_at` DATETIME(3) NOT NULL,
  `last_used_at` DATETIME(3) NOT NULL,
  `expires_at` DATETIME(3) NOT NULL,
  `user_agent` VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  `ip` VARCHAR(45) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_kelvra_sessions_customer_expires` (`customer_id`, `expires_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Refresh tokens by their SHA-256 digest. A rotated token keeps its row (rotated_at set) so that a
-- replay is recognised; session_id is NULL only for tokens issued before sessions existed.
CREATE TABLE IF NOT EXISTS `kelvra_refresh_tokens` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `customer_id` BIGINT UNSIGNED NOT NULL,
  `token_hash` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `expires_at` DATETIME(3) NOT NULL,
  `created_at` DATETIME(3) NULL,
  `session_id` BIGINT UNSIGNED NULL,
  `rotated_at` DATETIME(3) NULL,
  `superseded` TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_kelvra_refresh_tokens_token_hash` (`token_hash`),
  KEY `idx_kelvra_refresh_tokens_customer_expires` (`customer_id`, `expires_at`),
  KEY `idx_kelvra_refresh_tokens_session_id` (`session_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Counters of the limits on guessing (failed log-ins, limited requests) per scope and digest of
-- their subject; expires_at is when a row means nothing any more, so old rows go by its index.
CREATE TABLE IF NOT EXISTS `kelvra_guess_counters` (
  `scope` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `subject` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `window_start` DATETIME(3) NOT NULL,
  `hits` BIGINT NOT NULL,
  `locked_until` DATETIME(3) NULL,
  `expires_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`scope`, `subject`),
  KEY `idx_kelvra_guess_counters_expires_at` (`expires_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The audit trail of authentication: sign-ins, lockouts, replays, ended sessions, resets, Google
-- links; and of the administrators' changes to customers, with the administrator in actor_id.
-- Never a token, a password or a digest of either.
CREATE TABLE IF NOT EXISTS `kelvra_auth_events` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `event` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `customer_id` BIGINT UNSIGNED NULL,
  `actor_id` BIGINT UNSIGNED NULL,
  `detail` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  `ip` VARCHAR(45) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  `user_agent` VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  `created_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_kelvra_auth_events_customer_id` (`customer_id`, `created_at`),
  KEY `idx_kelvra_auth_events_created_at` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row that every change of a customer by an administrator writes first. Two such changes at
-- the same moment then conflict on it: on one server by its row lock, and on a Galera cluster at
-- certification, which compares the rows that transactions write and not those they read under lock.
CREATE TABLE IF NOT EXISTS `kelvra_admin_guard` (
  `id` TINYINT UNSIGNED NOT NULL,
  `changes` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `token` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Mails on their way: a request queues its mail here and answers, the sender of each instance
-- claims due rows and sends them. A sent mail's row is deleted; one given up (a refusal, or 24
-- hours of temporary failures) stays as 'failed' without its body and secret, which held the token.
CREATE TABLE IF NOT EXISTS `kelvra_mail_outbox` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `message` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `recipient` TEXT NOT NULL,
  `subject` TEXT NOT NULL,
  `body` MEDIUMTEXT NOT NULL,
  `request_id` VARBINARY(255) NOT NULL DEFAULT '',
  `state` VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT 'queued',
  `attempts` INT UNSIGNED NOT NULL DEFAULT 0,
  `claim` BIGINT UNSIGNED NULL,
  `created_at` DATETIME(3) NOT NULL,
  `due_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_kelvra_mail_outbox_state_due_at` (`state`, `due_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Read-only access tokens of the customers, by the SHA-256 digest of the token, which is shown
-- once and never stored. An ended token loses its row; last_used_at moves at most once a minute.
CREATE TABLE IF NOT EXISTS `kelvra_access_tokens` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `customer_id` BIGINT UNSIGNED NOT NULL,
  `name` VARCHAR(100) NOT NULL,
  `token_hash` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `created_at` DATETIME(3) NOT NULL,
  `expires_at` DATETIME(3) NOT NULL,
  `last_used_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_kelvra_access_tokens_token_hash` (`token_hash`),
  KEY `idx_kelvra_access_tokens_customer_id` (`customer_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Two-factor sign-in: a customer's TOTP secret, sealed under a key derived from AUTH_TOTP_KEY; it
-- counts from enabled_at on, and last_step is the step of the last code accepted (each once).
CREATE TABLE IF NOT EXISTS `kelvra_totp` (
  `customer_id` BIGINT UNSIGNED NOT NULL,
  `secret` VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `enabled_at` DATETIME(3) NULL,
  `last_step` BIGINT UNSIGNED NULL,
  `created_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`customer_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The recovery codes of two-factor sign-in, as keyed digests; each works once.
CREATE TABLE IF NOT EXISTS `kelvra_totp_recovery_codes` (
  `customer_id` BIGINT UNSIGNED NOT NULL,
  `code_hash` CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `used_at` DATETIME(3) NULL,
  PRIMARY KEY (`customer_id`, `code_hash`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- A log-in waiting for its second step: the digest of its mfa_token, the wrong codes so far, and
-- when it ends.
CREATE TABLE IF NOT EXISTS `kelvra_mfa_challenges` (
  `token_hash` CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `customer_id` BIGINT UNSIGNED NOT NULL,
  `failures` INT NOT NULL DEFAULT 0,
  `expires_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`token_hash`),
  KEY `idx_kelvra_mfa_challenges_expires_at` (`expires_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
