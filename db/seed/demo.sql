-- demo password: KelvraDemo2024
-- demo admin password: KelvraAdmin2024
-- Demo data for the development database: one customer who can sign in and see two of three
-- tracker repositories, an administrator (admin@kelvra.test) who grants and revokes them, with time tracked over several years and quarters. Loaded at every start,
-- so it is safe to run again: the demo rows have fixed ids (the customer its e-mail), and a rerun
-- deletes and rewrites them.
--
--   repository 9001 kelvra/web-shop     granted   tracked time in 2022 and 2024-2025 (none in 2023)
--   repository 9002 kelvra/mobile-app   granted   tracked time from March 2024 to September 2025
--   repository 9003 internal/payroll    not granted
--
-- Every 13th (web-shop) or 11th (mobile-app) entry is deleted: the issue report counts it, the
-- year and quarter reports do not.

SET NAMES utf8mb4;

-- The customer: verified and active, password above (bcrypt, cost 10).
INSERT INTO kelvra_customers
  (email, password, first_name, last_name, role, provider, is_active, email_verified, lang, created_at, updated_at)
VALUES
  ('demo@kelvra.test', '$2a$10$Fqm5YOXzU3s4K.Q//T4TPuI8g7bNENk3EpZChxxAjfSFBT8JYAcDO', 'Demo', 'Customer', 'user',
   'local', TRUE, TRUE, 'en', NOW(3), NOW(3))
ON DUPLICATE KEY UPDATE
  password = VALUES(password), first_name = VALUES(first_name), last_name = VALUES(last_name), role = 'user',
  provider = 'local', provider_id = NULL, is_active = TRUE, email_verified = TRUE,
  email_verification_token = NULL, email_verification_expires = NULL, password_reset_token = NULL,
  password_reset_expires = NULL, deleted_at = NULL, updated_at = NOW(3);

-- The administrator: the same, with the role admin and the second password above.
INSERT INTO kelvra_customers
  (email, password, first_name, last_name, role, provider, is_active, email_verified, lang, created_at, updated_at)
VALUES
  ('admin@kelvra.test', '$2a$10$K/gyEnI/o/ZqWbB3vrRTSe/uyeKV47rR.eV69XXHt1vY3Asrw4dAS', 'Demo', 'Administrator',
   'admin', 'local', TRUE, TRUE, 'en', NOW(3), NOW(3))
ON DUPLICATE KEY UPDATE
  password = VALUES(password), first_name = VALUES(first_name), last_name = VALUES(last_name), role = 'admin',
  provider = 'local', provider_id = NULL, is_active = TRUE, email_verified = TRUE,
  email_verification_token = NULL, email_verification_expires = NULL, password_reset_token = NULL,
  password_reset_expires = NULL, deleted_at = NULL, updated_at = NOW(3);

DELETE FROM customer_repo_accesses
WHERE user_id IN (SELECT id FROM kelvra_customers WHERE email = 'demo@kelvra.test');
INSERT INTO customer_repo_accesses (user_id, repo_id)
SELECT c.id, r.repo_id
FROM kelvra_customers c
JOIN (SELECT 9001 AS repo_id UNION ALL SELECT 9002) r
WHERE c.email = 'demo@kelvra.test';

-- The tracker's side.
INSERT INTO repository (id, owner_name, name) VALUES
  (9001, 'kelvra', 'web-shop'),
  (9002, 'kelvra', 'mobile-app'),
  (9003, 'internal', 'payroll')
ON DUPLICATE KEY UPDATE owner_name = VALUES(owner_name), name = VALUES(name);

INSERT INTO `user` (id, name, full_name) VALUES
  (9001, 'alice', 'Alice Novak'),
  (9002, 'bartek', 'Bartek Zielinski'),
  (9003, 'chloe', 'Chloe Martin'),
  (9004, 'dmitri', 'Dmitri Ivanov')
ON DUPLICATE KEY UPDATE name = VALUES(name), full_name = VALUES(full_name);

DELETE FROM tracked_time WHERE id BETWEEN 9100000 AND 9399999;
DELETE FROM issue WHERE id BETWEEN 910000 AND 939999;

-- Issues are created in December before their first entries (Unix seconds, UTC).
INSERT INTO issue (id, repo_id, name, created_unix) VALUES
  (910001, 9001, 'Checkout fails for carts over 50 items', 1638352800),
  (910002, 9001, 'Add PayPal as a payment method', 1638439200),
  (910003, 9001, 'Product search ignores diacritics', 1638525600),
  (910004, 9001, 'Slow category pages on mobile', 1638612000),
  (910005, 9001, 'Invoice PDF shows the wrong VAT rate', 1638698400),
  (910006, 9001, 'Newsletter sign-up double opt-in', 1638784800),
  (910007, 9001, 'Migrate images to the CDN', 1638871200),
  (910008, 9001, 'Accessibility review of the cart', 1638957600),
  (920001, 9002, 'Offline mode for the order list', 1701856800),
  (920002, 9002, 'Push notifications for shipping updates', 1701943200),
  (920003, 9002, 'Crash on Android 14 when rotating', 1702029600),
  (920004, 9002, 'Dark theme', 1702116000),
  (920005, 9002, 'Biometric sign-in', 1702202400),
  (930001, 9003, 'Quarterly payroll export', 1701856800),
  (930002, 9003, 'Holiday allowance rules for 2024', 1701943200);

-- web-shop: 80 entries over 2022 (about every 4.5 days), then 80 over 2024 and 2025 (about every
-- 9 days); 15 minutes to 2 hours each, by four tracker users.
INSERT INTO tracked_time (id, issue_id, user_id, created_unix, time, deleted)
WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 160)
SELECT 9100000 + n, 910001 + n % 8, 9001 + n % 4,
       CASE WHEN n <= 80 THEN 1641024000 + n * 390000 ELSE 1704103200 + (n - 80) * 780000 END,
       900 + (n * 37) % 16 * 450, n % 13 = 0
FROM seq;

-- mobile-app: 60 entries from March 2024 to September 2025, by three tracker users.
INSERT INTO tracked_time (id, issue_id, user_id, created_unix, time, deleted)
WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 60)
SELECT 9200000 + n, 920001 + n % 5, 9001 + n % 3, 1709280000 + n * 800000,
       1800 + (n * 53) % 12 * 600, n % 11 = 0
FROM seq;

-- payroll (not granted): 20 entries in 2024.
INSERT INTO tracked_time (id, issue_id, user_id, created_unix, time, deleted)
WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 20)
SELECT 9300000 + n, 930001 + n % 2, 9004, 1704448800 + n * 1500000, 3600, FALSE
FROM seq;
